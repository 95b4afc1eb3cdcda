/*
 * Reads the executable's path from the /proc/self/exe link, passing a failure on as an error, and
 * takes the architecture from the compiler's target macros at build time.
 */
#include <filesystem>

#include "platform/base/os_error.hpp"
#include "platform/system/env.hpp"

namespace wendlo::platform {

Result<std::string> exePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(osError("executable path", ec));
  return p.string();
}

std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace wendlo::platform
