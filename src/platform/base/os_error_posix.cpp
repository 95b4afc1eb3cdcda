// POSIX side of os_error.hpp: errno values.
#include <cerrno>
#include <cstring>

#include "platform/base/os_error.hpp"

namespace wendlo::platform {

Error osError(std::string_view what, long long err) {
  const int e = static_cast<int>(err);
  const bool notFound = e == ENOENT || e == ENOTDIR;
  return Error(fmt::format("{}: {}", what, std::strerror(e)),
               notFound ? ErrorKind::NotFound : ErrorKind::Io, err);
}

Error osError(std::string_view what, const std::error_code& ec) {
  // Both the generic and the system category hold errno values here.
  return osError(what, ec.value());
}

}  // namespace wendlo::platform
