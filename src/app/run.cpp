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
#include "platform/net/dial.hpp"
#include "platform/signals/signals.hpp"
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

// Earlier versions stored start at login with the flags before the subcommand, a command that ends
// at once: such a registration is put right, so that the next login starts the program.
void migrateAutostart() {
  auto r = desktop::install::Migrate();
  if (!r) {
    log::printf("wendlod: could not rewrite the start-at-login command: {}", r.error());
  } else if (*r) {
    log::printf("wendlod: start-at-login command rewritten to the current form ({})",
                desktop::install::Info());
  }
}

// The updater's share of the run: what an earlier update left behind goes first, then the update
// state is built and checked at once and every 6 hours. The background tasks end with the object.
class UpdateTasks {
 public:
  UpdateTasks(const Context& root, daemon& d, const config::Config& cfg, const RunOptions& opts,
              std::int64_t dashboardPort)
      : ctx_(root.scoped()) {
    // The previous executable may still be held by its ending process; then it is retried in the
    // background, so start-up does not wait for it.
    auto previousRemoved = [] {
      log::printf("update: now running {}; the previous version was removed", kVersion);
    };
    switch (update::Cleanup()) {
      case update::Previous::Removed:
        previousRemoved();
        // What the watch of this version still uses goes once the watch has ended.
        cleanup_ = std::jthread([ctx = Context(ctx_)] { (void)update::removePrevious(ctx); });
        break;
      case update::Previous::Held:
        cleanup_ = std::jthread([ctx = Context(ctx_), previousRemoved] {
          if (update::removePrevious(ctx)) previousRemoved();
        });
        break;
      case update::Previous::None:
        break;
    }
    // An update that did not come back was taken back: the reason stays on show.
    const std::string rolledBack = update::takeRollbackNote();
    if (!rolledBack.empty()) log::printf("update: {}", rolledBack);
    update::Options uo;
    uo.server = cfg.Server;
    uo.current = std::string(kVersion);
    uo.gui = opts.gui;
    uo.args = opts.args;
    uo.releaseKeys.assign(kReleaseKeys.begin(), kReleaseKeys.end());
    uo.acceptedPath = pathString(fsPath(opts.cfgPath).parent_path() / update::kAcceptedName);
    uo.dashboardPort = dashboardPort;
    d.upd = std::make_shared<update::State>(std::move(uo));
    if (!rolledBack.empty()) d.upd->noteRollback(rolledBack);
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

// Another daemon runs on this configuration: its dashboard is opened (wherever it listens) and
// this run ends.
int handOver(const Holder& holder) {
  if (holder.role == "pair") {
    log::line(
        "wendlod: `wendlod pair` is pairing this configuration — start the daemon once it has "
        "finished");
    return 1;
  }
  if (holder.role == "once") {
    log::line(
        "wendlod: a one-shot sync (`wendlod -once`) is using this configuration — start the daemon "
        "once it has finished");
    return 1;
  }
  if (holder.dashboard.empty()) {
    log::line("wendlod: already running on this configuration; its dashboard is not up yet");
    return 0;
  }
  log::printf("wendlod: already running — opening {}", holder.dashboard);
  (void)desktop::openURL(holder.dashboard);
  return 0;
}

// The dashboard on its own task. Its port also tells a second instance that this one runs, so a
// failure to serve it ends the daemon.
class DashboardTask {
 public:
  DashboardTask(const Context& root, dashboard::ServeOptions so, dashboard::Deps deps)
      : outcome_(std::make_shared<Outcome>()) {
    task_ = std::jthread([root, so = std::move(so), deps = std::move(deps), outcome = outcome_] {
      auto r = dashboard::Serve(
          root, so, deps, [](std::string_view l) { log::line(l); },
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

  // Once `root` is cancelled: waits for the dashboard to stop, and for a while for a request that
  // outlasted its grace period (each callback has its own time limit, the folder picker aside).
  void finish() {
    if (task_.joinable()) task_.join();
    if (!dashboard::finishRequests(std::chrono::seconds(30))) {
      log::line("dashboard: a request still running is cut off by the shutdown");
    }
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

void announceUnpaired(const std::string& url) {
  log::printf("wendlod: not paired — open the dashboard wizard at {} or run `wendlod pair`", url);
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
  migrateAutostart();
  const std::int64_t asked = opts.dashboardPort.value_or(cfg.DashboardPort);
  // An update's watch waits for the new version on the port it will ask for.
  UpdateTasks updates(root, *d, cfg, opts, asked);
  if (opts.holder) return handOver(*opts.holder);

  if (paired) d->startTunnel(root);
  // Browsers reach the dashboard only under a name made for this run (see dashboard::screen).
  dashboard::ServeOptions so;
  so.port = asked;
  so.name = dashboard::newOriginName();
  so.freePortWhenHeld = true;
  // Made before the dashboard, whose callbacks start them: the run waits for them at its end.
  auto applies = std::make_shared<UpdateApplies>();
  DashboardTask dash(root, so, dashboardDeps(d, root, opts.cfgPath, stop, opts.gui, applies));
  // The port is known once the dashboard listens: it may be another than asked for, when another
  // program holds that one.
  const std::int64_t port = dash.port(root);
  std::string url, note;
  if (port != 0) {
    url = dashboard::originURL(so.name, static_cast<std::uint16_t>(port));
    if (asked != 0 && port != asked) {
      note = fmt::format("dashboard on port {} ({} is held by another program)", port, asked);
    }
    if (opts.lock) {
      if (auto w = announce(*opts.lock, Holder{"run", url}); !w) {
        log::printf("wendlod: cannot note the dashboard's address in the lock file: {}", w.error());
      }
    }
    if (paired) {
      log::printf("wendlod: the dashboard is at {}", url);
    } else {
      announceUnpaired(url);
    }
  }
  DesktopSession desk;
  desk.start(root, stop, opts.window, opts.noTray, port, url, note, [d] { return trayView(*d); });

  std::optional<Error> dashFailed = dash.wait(root);
  if (dashFailed) {
    log::printf("dashboard: {}", *dashFailed);
  } else {
    log::line("wendlod: shutting down");
  }
  desk.close();
  stop();
  d->stopTunnel();
  dash.finish();
  // An update being swapped goes on to its end: a swap cut in half would leave neither version in
  // place. (Its download ended when the root token did.)
  applies->wait();
  return dashFailed ? 1 : 0;
}

}  // namespace wendlo::app
