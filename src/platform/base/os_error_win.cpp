// Windows side of os_error.hpp: system error codes, with the system's own text.
#include <windows.h>

#include "platform/base/os_error.hpp"
#include "platform/base/wide.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {
namespace {

// Codes for names that do not exist or cannot: the static responder answers these with 404, as it
// does a missing file.
bool notFoundCode(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
    case ERROR_NOT_READY:
      return true;
    default:
      return false;
  }
}

}  // namespace

Error osError(std::string_view what, long long err) {
  const auto code = static_cast<DWORD>(err);
  wchar_t* msg = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = msg ? std::string(trimSpace(narrow(msg))) : "";
  if (msg) LocalFree(msg);
  if (text.empty()) text = fmt::format("windows error {}", code);
  return Error(fmt::format("{}: {}", what, text),
               notFoundCode(code) ? ErrorKind::NotFound : ErrorKind::Io, err);
}

Error osError(std::string_view what, const std::error_code& ec) {
  if (ec.category() == std::system_category()) return osError(what, ec.value());
  // The standard library also reports errno values (the generic category) on Windows.
  const bool notFound =
      ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  return Error(fmt::format("{}: {}", what, ec.message()),
               notFound ? ErrorKind::NotFound : ErrorKind::Io, ec.value());
}

}  // namespace wendlo::platform
