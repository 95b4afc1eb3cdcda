// Desktop integration: start at login, the folder picker, the notification-area icon, the native
// dashboard window and opening a page in the default browser.
//
// Windows is the real home of all of them. Elsewhere: start at login is an XDG autostart entry, the
// folder picker runs zenity or kdialog, a page opens through xdg-open, and the icon and the window
// are absent (the window reports failure at once and hands over to its fallback, so callers need no
// platform checks).
//
// Thread safety: openURL, install::*, browse::Pick and tray::Start may be called from any thread. A
// guishell::Shell is started once, by one thread; Show, Close, IsUp, Visible and Failed may then be
// called from any thread. Errors are values; nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

// ---- the default browser ----------------------------------------------------------------------
namespace wendlo::desktop {

// Opens `url` in the user's default browser, through a helper started without a window and not
// waited for. The error is that of starting the helper; what the browser does is not known.
Result<> openURL(const std::string& url);

}  // namespace wendlo::desktop

// ---- start at login ---------------------------------------------------------------------------
namespace wendlo::desktop::install {

// "-background" for the windowed build, empty for the console build.
std::string autostartArgs(bool windowed);

// Where the registration lives, for people: the registry value on Windows, the autostart entry's
// path elsewhere.
std::string Info();

// Registers `exePath run -config configPath extraArgs` to start at login, replacing an earlier
// registration. Both paths are made absolute against the current folder first.
Result<> Install(const std::string& exePath, const std::string& configPath,
                 const std::string& extraArgs);
// Removes the registration; nothing registered is success.
Result<> Uninstall();
// Whether a registration exists (also one left by another copy of the program).
bool Installed();
// Rewrites a registration that earlier versions stored with the flags before the subcommand
// (which never started) to the current form, keeping its program, configuration and extra
// arguments; true when it did. Anything else is left as it is.
Result<bool> Migrate();

// The `install` and `uninstall` subcommands: their messages go to `out`, failures to the log.
// They return the exit status.
int doInstall(const std::string& configPath, bool windowed, std::FILE* out);
int doUninstall(std::FILE* out);

namespace detail {
// The Windows registration's command line.
std::string runValue(std::string_view exe, std::string_view config, std::string_view extra);
// The autostart entry's text (desktop-entry escaping applied to the command line).
std::string desktopEntry(std::string_view exe, std::string_view config, std::string_view extra);
// The current form of a registration of the earlier form; nothing for any other text.
std::optional<std::string> migrateRunValue(std::string_view value);
std::optional<std::string> migrateDesktopEntry(std::string_view text);
// An Exec value split into arguments as a desktop does: the value's escapes undone, then blanks
// separate arguments, double quotes group them (with \", \`, \$ and \\ inside), "%%" is a percent
// sign and other field codes vanish. Nothing when a quote is left open.
std::optional<std::vector<std::string>> splitExec(std::string_view value);
}  // namespace detail

}  // namespace wendlo::desktop::install

// ---- folder picker ----------------------------------------------------------------------------
namespace wendlo::desktop::browse {

// Shows the system's folder dialog, starting at `startDir` when it is not empty, and blocks until
// it is closed. The chosen folder's full path; empty when the user cancelled; an error when the
// dialog program is missing or failed.
Result<std::string> Pick(const std::string& startDir);

namespace detail {
// The dialog script given to PowerShell.
std::string script(std::string_view startDir);
}  // namespace detail

}  // namespace wendlo::desktop::browse

// ---- notification-area icon -------------------------------------------------------------------
namespace wendlo::desktop::tray {

// What the icon asks of the daemon. Every member is optional.
struct Deps {
  // The status label and whether the link is online; called on the icon's thread every 5 s.
  std::function<std::pair<std::string, bool>()> Status;
  std::function<void()> OpenDashboard;
  std::function<void()> OpenSite;  // when absent, the menu has no site entry
  // Asked each time the menu opens, when set: false leaves the site entry out (no project yet).
  std::function<bool()> HasSite;
  std::function<void()> OpenLog;  // when absent, the menu has no log entry
  std::function<void()> Quit;     // called on every close of the icon, also at shutdown
};

// Where the icon's failures are reported (nowhere until set).
void setLog(std::function<void(std::string_view)> log);

// The running icon. Destroying it closes the icon as a cancelled ctx does (Quit is called), then
// waits for the icon's thread, which waits for the threads its menu's actions run on: none of the
// Deps is called once it is gone.
class Icon {
 public:
  Icon() = default;
  Icon(std::jthread thread, std::function<void()> close)
      : close_(std::move(close)), thread_(std::move(thread)) {}
  ~Icon() {
    if (close_) close_();
  }
  Icon(Icon&& o) noexcept
      : close_(std::exchange(o.close_, nullptr)), thread_(std::move(o.thread_)) {}
  Icon& operator=(Icon&&) = delete;
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;

 private:
  std::function<void()> close_;
  std::jthread thread_;  // joined after close_ has run
};

// Starts the icon on a thread of its own and returns at once. It lives until ctx is cancelled, the
// user quits from its menu or the returned owner goes. Does nothing where there is no
// notification area.
[[nodiscard]] Icon Start(const Context& ctx, Deps deps);

// The icon files carried by the program (ICO containers with 16, 32 and 48 pixel images).
std::span<const std::uint8_t> iconOnline();
std::span<const std::uint8_t> iconOffline();

namespace detail {
// The image of an ICO container that is the smallest at least `size` pixels wide (the first such
// entry on a tie), as its byte range in `ico`; nullopt when none fits or the data is malformed.
struct IcoImage {
  std::size_t offset = 0, size = 0;
  int width = 0;
};
std::optional<IcoImage> pickImage(std::span<const std::uint8_t> ico, int size);

// The tooltip for a label: "Wendlo — " + label in UTF-16, cut to at most 127 code units (never
// splitting a surrogate pair), NUL characters shown as blanks.
std::u16string tooltip(std::string_view label);
// The menu header for a label (whole), NUL characters shown as blanks.
std::string header(std::string_view label);
}  // namespace detail

}  // namespace wendlo::desktop::tray

// ---- native dashboard window ------------------------------------------------------------------
namespace wendlo::desktop::guishell {

struct Options {
  std::string Title;
  std::string URL;
  std::string DataDir;  // the embedded browser's profile folder
  int Width = 0;
  int Height = 0;
  std::function<void()> OnExit;        // after the window has been closed for good
  std::function<void()> OpenFallback;  // when the window cannot be made
  // Where a link out of the dashboard goes (a web address); openURL when absent.
  std::function<void(const std::string& url)> OpenOutside;
};

// The dashboard in a window of its own that hosts the system's web view. Closing the window asks
// whether to hide it (the program runs on) or to quit. The window shows the dashboard's origin
// only: a link elsewhere, or a page asking for a new window, goes to OpenOutside (web addresses
// only); downloads and permission prompts are refused.
class Shell {
 public:
  explicit Shell(Options o);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Starts the window's thread and waits until the window is shown or has failed (the fallback
  // then runs on that thread). Called once.
  void Start();
  void Show();
  // Closes the window without asking; waits until its thread has handled the close.
  void Close();
  bool IsUp() const;
  bool Visible() const;
  bool Failed() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the window's thread
};

std::unique_ptr<Shell> New(Options o);

namespace detail {
// Makes later shells open their window without the embedded browser, so that the window's own
// behaviour (the close question, hide and show) can be exercised where no browser runtime exists.
void useBareWindow(bool on);

// The window shows the dashboard only: whether a navigation to `uri` stays in the window (it is
// on the origin of `dashboardURL`), and whether one that does not may go to the default browser
// instead (an http or https address; anything else, such as a file or another program's scheme,
// goes nowhere).
bool staysInWindow(std::string_view dashboardURL, std::string_view uri);
bool opensOutside(std::string_view uri);
}  // namespace detail

}  // namespace wendlo::desktop::guishell
