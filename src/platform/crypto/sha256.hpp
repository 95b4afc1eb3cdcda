// SHA-256 digests: OpenSSL on POSIX, the system's BCrypt provider on Windows.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wendlo::platform {

// The SHA-256 digest of `data`: its 32 bytes, and as 64 lower-case hexadecimal characters.
Result<std::string> sha256(std::string_view data);
Result<std::string> sha256Hex(std::string_view data);

}  // namespace wendlo::platform
