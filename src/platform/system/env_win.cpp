/*
 * Answers the environment queries through the wide Windows calls, converting names to UTF-16 on
 * the way in and results to UTF-8 on the way out.
 */
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/base/wide.hpp"
#include "platform/system/env.hpp"

namespace wendlo::platform {

std::string getenv(const std::string& name) {
  std::wstring w = widen(name);
  // Without a buffer the call returns the size needed, terminator included; the second call
  // returns the length without it. For "abc" that is 4, then 3, and the resize drops the spare
  // character.
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

std::optional<std::string> homeDir() {
  std::string h = getenv("USERPROFILE");
  if (!h.empty()) return h;
  return std::nullopt;
}

std::string exeDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return ".";
    // A return equal to the buffer size means the path was cut, so the buffer doubles and the call
    // repeats.
    if (n < buf.size()) {
      std::wstring p(buf.data(), n);
      auto slash = p.find_last_of(L"\\/");
      return narrow(slash == std::wstring::npos ? L"." : p.substr(0, slash));
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace wendlo::platform

namespace wendlo::platform {

std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return "";
  buf.resize(n);
  return narrow(buf);
}

std::string_view osName() {
  return "windows";
}

}  // namespace wendlo::platform
