// Read-only queries of the Windows registry. On systems without a registry every query answers
// empty. Safe to call from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wendlo::platform {

// Every key directly under HKEY_CLASSES_ROOT whose name begins with "." and that has a string value
// "Content Type", as (key name, value) pairs in UTF-8, key names as stored.
std::vector<std::pair<std::string, std::string>> registryContentTypes();

}  // namespace wendlo::platform
