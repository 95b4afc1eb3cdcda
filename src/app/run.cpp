// The run loop, one function per phase, called by run() in the order the daemon takes them.
#include "app/run.hpp"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "app/daemon.hpp"
#include "app/dashboard_deps.hpp"
#include "app/desktop_session.hpp"
#include "app/once.hpp"
#include "app/settings.hpp"
#include "desktop/desktop.hpp"
#include "platform/dial.hpp"
#include "platform/peer.hpp"
#include "platform/signals.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/scope.hpp"

namespace wendlo::app {
namespace {

// The root token: cancelled on interrupt or termination, or by the returned `stop` (safe to call
// repeatedly from any thread). The signal hook lives as long as someone holds `stop`.
std::pair<Context, std::function<void()>> interruptContext() {
  auto [ctx, cancel] = Context::background().withCancel();
  auto hook = std::make_shared<platform::InterruptHook>(cancel);
  return {ctx, [cancel, hook]() { cancel(); }};
}

std::string dashboardURL(std::int64_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// The log file beside the configuration file.
std::string logFilePath(const std::string& cfgPath) {
  auto dir = fsPath(cfgPath.empty() ? config::DefaultPath() : cfgPath).parent_path();
  return pathString(dir / "wendlod.log");
}

// What an update may install depends on the kind of build: say which this is.
void announceStart() {
  if (kReleaseKeys.empty()) {
    log::printf(
        "wendlod: {} starting; built without a release key: releases are checked by their digests "
        "only",
        kVersion);
  } else {
    log::printf("wendlod: {} starting; installs only releases signed by {}", kVersion,
                kReleaseKeys.size() == 1
                    ? "its release key"
                    : fmt::format("one of its {} release keys", kReleaseKeys.size()));
  }
}

// Started by a self-update: the previous instance is gone once its dashboard port falls silent.
void awaitPrevious(const Context& root, std::int64_t port) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (dashboardAlive(port) && Clock::now() < deadline) {
    if (!sleepCtx(root, std::chrono::milliseconds(250))) break;
  }
}

// The updater's share of the run: what an earlier update left behind goes first, then the update
// state is built and checked at once and every 6 hours. The background tasks end with the object.
class UpdateTasks {
 public:
  UpdateTasks(const Context& root, daemon& d, const config::Config& cfg, const RunOptions& opts)
      : ctx_(root.scoped()) {
    // The previous executable may still be held by its ending process; then it is retried in the
    // background, so start-up does not wait for it.
    auto previousRemoved = [] {
      log::printf("update: now running {}; the previous version was removed", kVersion);
    };
    switch (update::Cleanup()) {
      case update::Previous::Removed:
        previousRemoved();
        break;
      case update::Previous::Held:
        cleanup_ = std::jthread([ctx = Context(ctx_), previousRemoved] {
          if (update::removePrevious(ctx)) previousRemoved();
        });
        break;
      case update::Previous::None:
        break;
    }
    update::Options uo;
    uo.server = cfg.Server;
    uo.current = std::string(kVersion);
    uo.gui = opts.gui;
    uo.args = opts.args;
    uo.releaseKeys.assign(kReleaseKeys.begin(), kReleaseKeys.end());
    uo.acceptedPath = pathString(fsPath(opts.cfgPath).parent_path() / update::kAcceptedName);
    d.upd = std::make_shared<update::State>(std::move(uo));
    // The check's outcome is only recorded in the updater's state.
    check_ = std::jthread([u = d.upd, ctx = Context(ctx_)] {
      do {
        (void)u->Check(ctx);
      } while (sleepCtx(ctx, std::chrono::hours(6)));
    });
  }

 private:
  std::jthread cleanup_, check_;
  // Declared last so that it is cancelled before the tasks above are joined.
  ScopedContext ctx_;
};

// When the dashboard's port already answers, another daemon holds it: its dashboard is opened and
// this run ends with the returned status. Nothing when the port is free.
std::optional<int> handOver(std::int64_t port) {
  if (!dashboardAlive(port)) return std::nullopt;
  // Only this account's own dashboard gets the browser: a page served there by anyone else would
  // be taken for the dashboard's own.
  if (platform::loopbackListenerUser(static_cast<std::uint16_t>(port)) !=
      platform::PeerUser::Same) {
    log::printf(
        "wendlod: port {} is held by another account or program, not by this one — not opening it "
        "(choose another port with -dashboard-port)",
        port);
    return 1;
  }
  const std::string url = dashboardURL(port);
  log::printf("wendlod: already running — opening {}", url);
  (void)desktop::openURL(url);
  return 0;
}

// The dashboard on its own task. Its port also tells a second instance that this one runs, so a
// failure to serve it ends the daemon.
class DashboardTask {
 public:
  DashboardTask(const Context& root, std::int64_t port, dashboard::Deps deps)
      : outcome_(std::make_shared<Outcome>()) {
    task_ = std::jthread([root, port, deps = std::move(deps), outcome = outcome_] {
      auto r = dashboard::Serve(
          root, port, deps, [](std::string_view l) { log::line(l); },
          [outcome](std::uint16_t bound) {
            std::lock_guard lock(outcome->m);
            outcome->port = bound;
            outcome->cv.notify_all();
          });
      if (!r) {
        std::lock_guard lock(outcome->m);
        outcome->failed = r.error();
        outcome->cv.notify_all();
      }
    });
  }

  // The port the dashboard listens on, once it does; 0 when it failed or `root` ended first.
  std::int64_t port(const Context& root) {
    std::unique_lock lock(outcome_->m);
    waitCtx(root, outcome_->cv, lock, std::nullopt,
            [&] { return outcome_->port != 0 || outcome_->failed.has_value(); });
    return outcome_->port;
  }

  // Waits until `root` is cancelled (nothing) or the dashboard has failed (its error).
  std::optional<Error> wait(const Context& root) {
    std::unique_lock lock(outcome_->m);
    waitCtx(root, outcome_->cv, lock, std::nullopt, [&] { return outcome_->failed.has_value(); });
    return outcome_->failed;
  }

 private:
  struct Outcome {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<Error> failed;
    std::int64_t port = 0;
  };
  std::shared_ptr<Outcome> outcome_;
  std::jthread task_;
};

void announceUnpaired(std::int64_t port) {
  log::printf("wendlod: not paired — open the dashboard wizard at {} or run `wendlod pair`",
              dashboardURL(port));
}

TrayView trayView(daemon& d) {
  auto s = statusReport(d);
  TrayView v;
  v.paired = s.Paired;
  v.online = s.Online;
  v.updateAvailable = s.UpdateAvail;
  v.latest = s.UpdateLatest;
  v.publicURL = s.PublicURL;
  return v;
}

}  // namespace

bool dashboardAlive(std::int64_t port) {
  return platform::tcpConnects("127.0.0.1", port, std::chrono::milliseconds(300));
}

int run(config::Store& store, const RunOptions& opts) {
  auto [root, stop] = interruptContext();
  ScopeExit stopOnExit(stop);

  auto d = std::make_shared<daemon>(store);
  const config::Config cfg = store.get();
  if (cfg.tokenUnreadable) {
    log::line(
        "wendlod: the stored device token cannot be read on this account or machine — pair again");
  }
  const bool paired = cfg.isPaired();

  if (opts.once) {
    runOnce(root, store, paired, stdout);
    return 0;
  }

  // A windowed program has no console: its lines would go nowhere but to this file, which the
  // dashboard's Log view and the icon's menu open.
  if (auto r = log::keepFile(logFilePath(opts.cfgPath)); !r) log::printf("wendlod: {}", r.error());
  ScopeExit keepNoMore([] { (void)log::keepFile(""); });
  announceStart();
  std::int64_t port = opts.dashboardPort.value_or(cfg.DashboardPort);
  if (opts.relaunch) awaitPrevious(root, port);
  UpdateTasks updates(root, *d, cfg, opts);
  if (auto status = handOver(port)) return *status;

  if (paired) {
    d->startTunnel(root);
  } else if (port != 0) {
    announceUnpaired(port);
  }
  DashboardTask dash(root, port, dashboardDeps(d, root, opts.cfgPath, stop, opts.gui));
  // A port the system chooses is known only once the dashboard listens; what names it waits.
  if (port == 0) {
    port = dash.port(root);
    if (!paired && port != 0) announceUnpaired(port);
  }
  DesktopSession desk;
  desk.start(root, stop, opts.window, opts.noTray, port, [d] { return trayView(*d); });

  std::optional<Error> dashFailed = dash.wait(root);
  if (dashFailed) {
    log::printf("dashboard: {}", *dashFailed);
  } else {
    log::line("wendlod: shutting down");
  }
  desk.close();
  stop();
  d->stopTunnel();
  return dashFailed ? 1 : 0;
}

}  // namespace wendlo::app
