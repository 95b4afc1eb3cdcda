/*
 * Asks Windows for the running module's path in a growing buffer and takes the architecture from
 * the compiler's target macros.
 */
#include <windows.h>

#include <vector>

#include "platform/base/os_error.hpp"
#include "platform/base/wide.hpp"
#include "platform/system/env.hpp"

namespace wendlo::platform {

Result<std::string> exePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(osError("executable path", GetLastError()));
    // Only a count below the buffer size proves the path complete; a cut one fills the buffer
    // exactly.
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string_view archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "386";
#endif
}

}  // namespace wendlo::platform
