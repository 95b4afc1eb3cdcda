// The desktop's own opener decides which browser; it outlives us and is not waited for.
#include "desktop/desktop.hpp"
#include "platform/process/process.hpp"

namespace wendlo::desktop {

Result<> openURL(const std::string& url) {
  platform::ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {url};
  spec.contain = false;
  auto p = platform::Process::start(spec);
  if (!p) return fail(p.error());
  return {};
}

}  // namespace wendlo::desktop
