// Reading process figures from /proc (Linux only).
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace wendlo::test {

// A numeric field of /proc/<who>/status ("Threads"; "VmRSS" and "VmHWM" are in kB), `who` being
// a process id or "self"; nullopt when the process or the field is not there.
inline std::optional<std::int64_t> procStatusNumber(const std::string& who,
                                                    const std::string& field) {
  std::ifstream in("/proc/" + who + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// A "kB" field of /proc/self/status ("VmRSS", "VmHWM"), in bytes; nullopt where there is none.
inline std::optional<std::int64_t> procStatusBytes(const std::string& field) {
  auto kb = procStatusNumber("self", field);
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

// Starts the peak resident size (VmHWM) afresh from the current size; false where not supported.
inline bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The fields of /proc/<pid>/stat that tests look at.
struct ProcStat {
  char state = 0;  // 'R', 'S', ... ; 'Z' for a zombie, 'X' for a dead process
  long ppid = 0;
  long pgrp = 0;
};

// nullopt when there is no such process.
inline std::optional<ProcStat> procStat(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(in, all)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses itself: read after the last.
  auto close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat s;
  if (std::sscanf(all.c_str() + close + 1, " %c %ld %ld", &s.state, &s.ppid, &s.pgrp) != 3) {
    return std::nullopt;
  }
  return s;
}

// Whether the process runs (one that ended and was not yet collected by its parent does not).
inline bool procAlive(long pid) {
  auto s = procStat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// The ids of every process in /proc.
inline std::vector<long> procPids() {
  std::vector<long> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace wendlo::test
