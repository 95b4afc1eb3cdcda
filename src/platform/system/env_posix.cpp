/*
 * Answers the environment queries from the process environment, the /proc link to the running
 * executable and gethostname; nothing is cached.
 */
#include <pwd.h>
#include <unistd.h>
#include <climits>

#include <cstdlib>
#include <filesystem>

#include "platform/system/env.hpp"

namespace wendlo::platform {

std::string getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::optional<std::string> homeDir() {
  std::string h = getenv("HOME");
  if (!h.empty()) return h;
  return std::nullopt;
}

std::string exeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return p.parent_path().string();
}

}  // namespace wendlo::platform

namespace wendlo::platform {

std::string hostName() {
  char buf[256] = {};
  // Offering one byte less than the zeroed buffer keeps the last byte zero, so even a cut-off name
  // is terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string_view osName() {
  return "linux";
}

}  // namespace wendlo::platform
