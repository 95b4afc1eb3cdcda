// The operating system's error numbers as Error values, one way for the whole program.
//
// The message is "<what>: <the system's text>"; the kind is NotFound when the name does not exist
// or cannot (a missing file or folder, a component that is a file, a name this system cannot
// hold), Io for any other failure; code() keeps the number, so callers can still test for one
// (isPermissionDenied in fs.hpp).
#pragma once

#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace wendlo::platform {

// `err` is an errno value on POSIX and a GetLastError (or LSTATUS) code on Windows.
Error osError(std::string_view what, long long err);
// The same for the error codes of std::filesystem and the standard library.
Error osError(std::string_view what, const std::error_code& ec);

}  // namespace wendlo::platform
