// Environment and per-user locations, as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wendlo::platform {

// The variable's value; empty when unset.
std::string getenv(const std::string& name);
// The user's home folder (USERPROFILE on Windows, HOME elsewhere); nullopt when unknown.
std::optional<std::string> homeDir();
// The folder holding the running executable.
std::string exeDir();
// The running executable's full path as the system reports it (links not resolved on Windows;
// the kernel's resolved name elsewhere).
Result<std::string> exePath();
// The processor architecture this program was built for, in the short form release names use
// ("amd64", "arm64", "386").
std::string_view archName();

}  // namespace wendlo::platform

namespace wendlo::platform {

// The computer's host name; empty when it cannot be read.
std::string hostName();
// The operating system's short name: "windows" or "linux".
std::string_view osName();

}  // namespace wendlo::platform
