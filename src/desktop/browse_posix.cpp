// The folder dialog on freedesktop systems: zenity, or kdialog, whichever is installed.
#include "desktop/desktop.hpp"
#include "platform/process/process.hpp"
#include "platform/system/env.hpp"
#include "util/strings.hpp"

namespace wendlo::desktop::browse {

Result<std::string> Pick(const std::string& startDir) {
  constexpr const char* kTitle = "Choose the folder Wendlo should serve";
  platform::ProcessSpec spec;
  if (auto z = platform::lookPath("zenity")) {
    spec.program = *z;
    spec.args = {"--file-selection", "--directory", std::string("--title=") + kTitle};
    // A trailing "/" makes zenity open the folder itself rather than select it in its parent.
    if (!startDir.empty()) spec.args.push_back("--filename=" + startDir + "/");
  } else if (auto k = platform::lookPath("kdialog")) {
    spec.program = *k;
    spec.args = {"--title", kTitle, "--getexistingdirectory"};
    if (!startDir.empty()) spec.args.push_back(startDir);
  } else {
    return fail(
        Error("folder picker: neither zenity nor kdialog is installed", ErrorKind::NotFound));
  }
  // Without a display both programs end at once with the status a cancel has: say so instead.
  if (platform::getenv("DISPLAY").empty() && platform::getenv("WAYLAND_DISPLAY").empty()) {
    return fail(Error("folder picker: no graphical display (DISPLAY is not set)"));
  }
  auto r = platform::runCapture(Context::background(), std::move(spec), {});
  if (!r) return fail(r.error());
  // Both programs end with status 1 when the dialog is cancelled or closed.
  if (r->exitCode == 1) return std::string();
  if (r->exitCode != 0) return failf("exit status {}", r->exitCode);
  return std::string(trimSpace(r->output));
}

}  // namespace wendlo::desktop::browse
