// What the updater's sources share among themselves.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace wendlo::update::detail {

// A folder and everything in it; nothing there is success.
Result<> removeTree(const std::string& path);
// Starts a program that outlives this one and shares its standard output and error.
Result<> launchDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace wendlo::update::detail
