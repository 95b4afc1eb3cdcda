// Small helpers shared by this module's Windows files.
#pragma once

#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "platform/wide.hpp"
#include "util/error.hpp"

namespace wendlo::desktop::win {

using platform::narrow;
using platform::widen;

// A Windows error code as an error value, with the system's text.
inline Error systemError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    std::wstring w(buf, n);
    while (!w.empty() &&
           (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) {
      w.pop_back();
    }
    text = narrow(w);
  }
  if (buf) LocalFree(buf);
  if (text.empty()) text = "windows error " + std::to_string(code);
  ErrorKind kind = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                       ? ErrorKind::NotFound
                       : ErrorKind::Io;
  return Error(text, kind, static_cast<long long>(code));
}

// A COM result as people quote it: "0x80004005".
inline std::string hresultText(HRESULT hr) {
  return fmt::format("{:#010x}", static_cast<unsigned long>(hr));
}

}  // namespace wendlo::desktop::win
