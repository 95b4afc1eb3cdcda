// Environment and per-user locations, as UTF-8 text.
#pragma once

#include <optional>
#include <string>

namespace wendlo::platform {

// The variable's value; empty when unset.
std::string getenv(const std::string& name);
// The user's home folder (USERPROFILE on Windows, HOME elsewhere); nullopt when unknown.
std::optional<std::string> homeDir();
// The folder holding the running executable.
std::string exeDir();

}  // namespace wendlo::platform
