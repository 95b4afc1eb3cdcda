// UTF-8 text <-> std::filesystem::path. On Windows a path built from a narrow string would be read
// in the ANSI code page; these keep every path UTF-8 inside the program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace wendlo {

inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string pathString(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace wendlo
