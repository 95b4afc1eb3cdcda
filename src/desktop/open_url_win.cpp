// The shell's URL handler opens the default browser; rundll32 carries it without a window of its
// own, and it outlives us.
#include "desktop/desktop.hpp"
#include "platform/process/process.hpp"

namespace wendlo::desktop {

Result<> openURL(const std::string& url) {
  platform::ProcessSpec spec;
  spec.program = "rundll32";
  spec.args = {"url.dll,FileProtocolHandler", url};
  spec.hideWindow = true;
  spec.contain = false;
  auto p = platform::Process::start(spec);
  if (!p) return fail(p.error());
  return {};
}

}  // namespace wendlo::desktop
