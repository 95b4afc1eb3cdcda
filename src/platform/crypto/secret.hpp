// Per-user protection of small secrets (the device token) for storage in the configuration file.
//
// On Windows the user's data-protection API; elsewhere AES-256-GCM under a random per-user key kept
// in a 0600 file beside the configuration file. Protected values are text with a recognisable
// prefix, so a plain value (written by hand or by an older build) can be told apart. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wendlo::platform {

// True when `stored` carries this platform's protected form.
bool isProtectedSecret(std::string_view stored);

// Protects `plain`; `keyDir` is the folder of the configuration file (used where a key file is
// needed).
Result<std::string> protectSecret(std::string_view plain, const std::string& keyDir);

// Turns a protected value back into the secret. Fails for a value protected by another user or
// machine, or damaged.
Result<std::string> unprotectSecret(std::string_view stored, const std::string& keyDir);

}  // namespace wendlo::platform
