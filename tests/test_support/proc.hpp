// Reading this process's memory figures from /proc (Linux only).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace wendlo::test {

// A "kB" field of /proc/self/status ("VmRSS", "VmHWM"), in bytes; nullopt where there is none.
inline std::optional<std::int64_t> procStatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return std::nullopt;
}

// Starts the peak resident size (VmHWM) afresh from the current size; false where not supported.
inline bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace wendlo::test
