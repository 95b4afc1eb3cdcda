// The program's entry and daemon core: command line and start-up, the run loop, the running set
// (PHP upstream, tunnel client, change watcher), the status report and live settings, pairing and
// the one-shot sync.
//
// Start-up runs on the main thread alone. The daemon object is shared by the run loop, the tunnel
// and watcher tasks and the dashboard's request threads: its running set is guarded by its own
// lock, and the configuration record lives in a config::Store.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "dashboard/dashboard.hpp"
#include "desktop/desktop.hpp"
#include "tunnel/tunnel.hpp"
#include "update/update.hpp"
#include "util/context.hpp"

namespace wendlo::php {
class Runtime;
}

namespace wendlo::app {

// "1" in the windowed build, "0" in the console build; fixed when each program is linked.
extern const char* const buildGUI;
// The version text, set for each program when it is built (the WENDLO_VERSION option).
extern const std::string_view kVersion;
// The release public keys (PEM) compiled into this program (the WENDLO_RELEASE_KEYS option); with
// any, only a signed release is installed.
extern const std::span<const std::string_view> kReleaseKeys;

// Runs the program with the arguments after its name; returns the exit status.
int Main(const std::vector<std::string>& args);

// The usage text of the flag set (for `help`, -h and flag errors).
std::string usageText(bool gui);

// The running set and what guards it.
class daemon {
 public:
  explicit daemon(config::Store& cfg) : cfg(cfg) {}
  ~daemon() { stopTunnel(); }

  std::shared_ptr<tunnel::Client> client();
  std::shared_ptr<php::Runtime> phpRuntime();
  void startTunnel(const Context& parent);
  void stopTunnel();

  // What the dashboard and the tray show; never fails (missing parts stay empty).
  dashboard::StatusReport statusReport();
  // Applies a partial settings change (service side first when paired), saves it and restarts the
  // running set where needed. The value is whether the program itself must restart for the change
  // to take full effect. `ctx` is the root token.
  Result<bool> updateConfig(const Context& ctx, const dashboard::ConfigRequest& req);

  config::Store& cfg;
  // The recent visitor requests; kept across restarts of the running set.
  const std::shared_ptr<tunnel::RequestLog> requests = std::make_shared<tunnel::RequestLog>();
  // The updater; set once by the run loop before the dashboard starts, then only read.
  std::shared_ptr<update::State> upd;

 private:
  std::mutex mu;
  std::shared_ptr<tunnel::Client> tc;
  std::shared_ptr<php::Runtime> php;
  std::function<void()> cancel;
  std::vector<std::jthread> tasks;  // the tunnel task and the watcher task
};

// Options for the run loop.
struct RunOptions {
  bool once = false;
  bool noTray = false;
  bool window = false;
  std::string cfgPath;
  bool relaunch = false;
  bool gui = false;  // the windowed build: start at login adds -background; selects the update
  // The program's own arguments, handed to the next version when it replaces this one.
  std::vector<std::string> args;
};
int run(config::Store& cfg, const RunOptions& opts);

// The dashboard's callbacks, working on `d`, the root token `root`, the resolved configuration path
// and `stop` (which ends the daemon). `gui`: the windowed build (for start at login).
dashboard::Deps dashboardDeps(const std::shared_ptr<daemon>& d, const Context& root,
                              const std::string& cfgPath, const std::function<void()>& stop,
                              bool gui = false);

// A time in UTC as RFC 3339 with whole seconds and "Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

bool dashboardAlive(std::int64_t port);
// Until 5 s have passed, waits for the dashboard's port to accept a connection.
void waitDashboard(std::int64_t port);
Result<> openBrowser(const std::string& url);

// What the notification-area icon shows, taken from a fresh status report on every call.
struct TrayView {
  bool paired = false, online = false, updateAvailable = false;
  std::string latest, publicURL;
};
// The icon's label and online flag.
std::pair<std::string, bool> trayLabel(const TrayView& v);

// The window and the notification-area icon of one run. start() runs on the main thread before
// the run loop waits; the icon's actions may call openDashboard from other threads.
class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The window (when `window`), then the icon (unless `noTray`). `stop` ends the daemon; `view`
  // is called on the icon's thread and no more once close() has returned.
  void start(const Context& root, std::function<void()> stop, bool window, bool noTray,
             std::int64_t port, std::function<TrayView()> view);
  // Shows the window when it is still up, else opens the dashboard in the browser.
  void openDashboard();
  // Closes the window without asking (at shutdown) and cuts the icon off from the daemon.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Pairing and the one-shot sync.
tunnel::ProjectPayload projectPayload(const config::Config& cfg);
struct PairAnswers {
  std::string email, code, slug, rootPath, cacheMode;
  bool watch = false, offline = false, sensitive = false, phpEnabled = false;
};
Result<> finishPairing(const Context& ctx, config::Store& cfg, const PairAnswers& a);
Result<> pairCLI(config::Store& cfg, std::FILE* in, std::FILE* out);
void runOnce(const Context& ctx, config::Store& cfg, bool paired, std::FILE* out);

// The device's name in the user's account: "<host name> · <operating system>".
std::string deviceLabel();

}  // namespace wendlo::app
