// No registry here: the queries answer empty.
#include "platform/system/registry.hpp"

namespace wendlo::platform {

std::vector<std::pair<std::string, std::string>> registryContentTypes() {
  return {};
}

}  // namespace wendlo::platform
