// The folder dialog on Windows: Windows PowerShell shows the Forms folder browser.
#include "desktop/desktop.hpp"
#include "platform/process/process.hpp"
#include "util/strings.hpp"

namespace wendlo::desktop::browse {

Result<std::string> Pick(const std::string& startDir) {
  platform::ProcessSpec spec;
  spec.program = "powershell";
  spec.args = {"-NoProfile", "-NonInteractive", "-STA", "-Command", detail::script(startDir)};
  spec.hideWindow = true;
  // The user may take as long as they like: no time limit.
  auto r = platform::runCapture(Context::background(), std::move(spec), {});
  if (!r) return fail(r.error());
  if (r->exitCode != 0) return failf("exit status {}", r->exitCode);
  std::string_view out = r->output;
  if (hasPrefix(out, "\xEF\xBB\xBF")) out.remove_prefix(3);
  return std::string(trimSpace(out));
}

}  // namespace wendlo::desktop::browse
