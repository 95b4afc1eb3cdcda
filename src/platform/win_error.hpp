// Windows only: a system error code as an Error value with the system's own message text.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/wide.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {

inline Error winError(std::string_view what, DWORD err) {
  wchar_t* msg = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = msg ? std::string(trimSpace(narrow(msg))) : fmt::format("error {}", err);
  if (msg) LocalFree(msg);
  bool notFound = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  return Error(fmt::format("{}: {}", what, text), notFound ? ErrorKind::NotFound : ErrorKind::Io,
               static_cast<long long>(err));
}

}  // namespace wendlo::platform
