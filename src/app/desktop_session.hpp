// The run loop's desktop side: the native window, the open-dashboard action and the
// notification-area icon, and closing the window at shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "util/context.hpp"

namespace wendlo::desktop::tray {
class Icon;
}

namespace wendlo::app {

// What the notification-area icon shows, taken from a fresh status report on every call.
struct TrayView {
  bool paired = false, online = false, updateAvailable = false;
  std::string latest, publicURL;
  std::string note;  // about the dashboard itself (a port held by another program); may be empty
};
// The icon's label and online flag.
std::pair<std::string, bool> trayLabel(const TrayView& v);

// Until 5 s have passed or ctx ends, waits for the dashboard's port to accept a connection.
void waitDashboard(const Context& ctx, std::int64_t port);

// The window and the notification-area icon of one run. start() runs on the main thread before
// the run loop waits; the icon's actions may call openDashboard from other threads.
class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The window (when `window`), then the icon (unless `noTray`), both on the dashboard at `url`
  // (listening on `port`). `note`, when not empty, is shown with the window's title and the
  // icon's label. `stop` ends the daemon; `view` is called on the icon's thread and no more once
  // close() has returned.
  void start(const Context& root, const std::function<void()>& stop, bool window, bool noTray,
             std::int64_t port, const std::string& url, const std::string& note,
             std::function<TrayView()> view);
  // Shows the window when it is still up, else opens the dashboard in the browser.
  void openDashboard();
  // Closes the window without asking (at shutdown) and the icon, and waits for their threads.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<desktop::tray::Icon> icon_;
};

}  // namespace wendlo::app
