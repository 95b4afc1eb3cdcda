#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "httpd/httpd.hpp"
#include "php/php.hpp"
#include "platform/dial.hpp"
#include "platform/env.hpp"
#include "platform/peer.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "watch/watch.hpp"

namespace wendlo::app {
namespace {

// The relay's view of the PHP upstream.
class PHPUpstream final : public tunnel::Upstream {
 public:
  explicit PHPUpstream(std::shared_ptr<php::Runtime> rt) : rt_(std::move(rt)) {}
  // Requests keep going to PHP while a dead server waits to be restarted: they are answered 502
  // "php upstream not running" then, rather than by the static responder's refusals.
  bool Ready() const override { return !rt_->Stopped(); }
  serve::Answer Handle(const Context& ctx, const std::string& method, const std::string& path,
                       const std::string& query, const tunnel::HeaderMap& headers,
                       std::string body) override {
    return rt_->Handle(ctx, method, path, query, headers, body);
  }

 private:
  std::shared_ptr<php::Runtime> rt_;
};

// The root token: cancelled on interrupt or termination, or by the returned `stop` (safe to call
// repeatedly from any thread). The signal hook lives as long as someone holds `stop`.
std::pair<Context, std::function<void()>> interruptContext() {
  auto [ctx, cancel] = Context::background().withCancel();
  auto hook = std::make_shared<platform::InterruptHook>(cancel);
  return {ctx, [cancel, hook]() { cancel(); }};
}

}  // namespace

std::shared_ptr<tunnel::Client> daemon::client() {
  std::lock_guard lock(mu);
  return tc;
}

std::shared_ptr<php::Runtime> daemon::phpRuntime() {
  std::lock_guard lock(mu);
  return php;
}

void daemon::startTunnel(const Context& parent) {
  std::lock_guard lock(mu);
  if (tc) return;
  auto [ctx, cancelSet] = parent.withCancel();
  config::Config cfg = this->cfg.get();
  const auto& p = cfg.project;

  std::shared_ptr<php::Runtime> rt;
  if (p.PHPEnabled) {
    std::string cfgDir = config::ConfigDir();
    std::string bin = php::Find(cfg.PHPBin, platform::exeDir(), cfgDir);
    if (bin.empty()) {
      log::printf("php: no runtime found — serving {} as static-only", p.Slug);
    } else if (auto started = php::Start(ctx, bin, p.RootPath, cfgDir, p.SensitiveScan); !started) {
      log::printf("php: upstream failed: {} — serving as static-only",
                  log::outside(started.error()));
    } else {
      rt = *started;
      log::printf("php: {} upstream on {}", rt->Version, rt->Addr());
    }
  }
  php = rt;

  tunnel::Options o;
  o.Server = cfg.Server;
  o.DeviceToken = cfg.DeviceToken;
  o.ProjectSlug = p.Slug;
  o.RootPath = p.RootPath;
  if (rt) o.PHP = std::make_shared<PHPUpstream>(rt);
  o.Gate = tunnel::GateConfig{p.CacheMode, p.WatchChanges, p.ServeOffline, p.SensitiveScan};
  o.Logger = [](const std::string& line) { log::line(line); };
  o.Requests = requests;
  tc = tunnel::New(std::move(o));
  cancel = cancelSet;

  tasks.emplace_back([client = tc, ctx] {
    auto r = client->Run(ctx);
    if (!r && !ctx.canceled()) log::printf("tunnel exited: {}", log::outside(r.error()));
  });

  if (p.WatchChanges) {
    tasks.emplace_back([client = tc, ctx, root = p.RootPath] {
      watch::Watcher w{root};
      (void)w.Run(ctx, [&client, &ctx](const std::vector<watch::Event>& batch) {
        log::printf("watch: {}", log::outside(watch::Summarize(batch)));
        // Under the running set's context, so that stopping the set cuts a purge short instead
        // of waiting out its limit.
        auto [purge, release] = ctx.withTimeout(std::chrono::seconds(15));
        auto paths = watch::Paths(batch);
        if (auto r = client->Invalidate(purge, &paths); !r && !ctx.done()) {
          log::printf("watch: invalidate failed: {}", log::outside(r.error()));
        }
        release();
      });
    });
  }
  log::printf("tunnel: started for project {} serving {}", quote(p.Slug), p.RootPath);
}

void daemon::stopTunnel() {
  std::vector<std::jthread> running;
  {
    std::lock_guard lock(mu);
    if (cancel) cancel();
    tc.reset();
    cancel = nullptr;
    php.reset();
    running = std::move(tasks);
    tasks.clear();
  }
  running.clear();  // joins, outside the lock
}

bool dashboardAlive(std::int64_t port) {
  return platform::tcpConnects("127.0.0.1", port, std::chrono::milliseconds(300));
}

Result<> openBrowser(const std::string& url) {
  platform::ProcessSpec spec;
  spec.hideWindow = true;
  spec.contain = false;
  if (platform::osName() == "windows") {
    spec.program = "rundll32";
    spec.args = {"url.dll,FileProtocolHandler", url};
  } else {
    spec.program = "xdg-open";
    spec.args = {url};
  }
  auto p = platform::Process::start(spec);
  if (!p) return fail(p.error());
  return {};
}

int run(config::Store& store, const RunOptions& opts) {
  auto [root, stop] = interruptContext();
  struct StopOnExit {
    std::function<void()> f;
    ~StopOnExit() { f(); }
  } stopOnExit{stop};

  auto d = std::make_shared<daemon>(store);
  config::Config cfg = store.get();
  if (cfg.tokenUnreadable) {
    log::line(
        "wendlod: the stored device token cannot be read on this account or machine — pair again");
  }
  const bool paired = cfg.isPaired();

  if (opts.once) {
    runOnce(root, store, paired, stdout);
    return 0;
  }

  // What an update may install depends on the kind of build: say which this is.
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

  const std::int64_t port = cfg.DashboardPort;
  const std::string dashURL = fmt::format("http://127.0.0.1:{}", port);

  if (opts.relaunch) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (dashboardAlive(port) && Clock::now() < deadline) {
      if (!sleepCtx(root, std::chrono::milliseconds(250))) break;
    }
  }

  // What an earlier update left behind goes first. The previous executable may still be held by
  // its ending process; then it is retried in the background, so start-up does not wait for it.
  auto previousRemoved = [] {
    log::printf("update: now running {}; the previous version was removed", kVersion);
  };
  // The background tasks below end with the run (the guard after them cancels this first).
  auto [tasksCtx, stopTasks] = root.withCancel();
  std::jthread cleanupTask;
  switch (update::Cleanup()) {
    case update::Previous::Removed:
      previousRemoved();
      break;
    case update::Previous::Held:
      cleanupTask = std::jthread([ctx = tasksCtx, previousRemoved] {
        if (update::removePrevious(ctx)) previousRemoved();
      });
      break;
    case update::Previous::None:
      break;
  }
  {
    update::Options uo;
    uo.server = cfg.Server;
    uo.current = std::string(kVersion);
    uo.gui = opts.gui;
    uo.args = opts.args;
    uo.releaseKeys.assign(kReleaseKeys.begin(), kReleaseKeys.end());
    uo.acceptedPath = pathString(fsPath(opts.cfgPath).parent_path() / update::kAcceptedName);
    d->upd = std::make_shared<update::State>(std::move(uo));
  }
  // The update check: at once, then every 6 hours, until the daemon stops. Its outcome is only
  // recorded in the updater's state.
  std::jthread checkTask([u = d->upd, ctx = tasksCtx] {
    do {
      (void)u->Check(ctx);
    } while (sleepCtx(ctx, std::chrono::hours(6)));
  });
  struct CancelOnExit {
    std::function<void()> f;
    ~CancelOnExit() { f(); }
  } endTasks{stopTasks};

  if (dashboardAlive(port)) {
    // Only this account's own dashboard gets the browser: a page served there by anyone else
    // would be taken for the dashboard's own.
    if (platform::loopbackListenerUser(static_cast<std::uint16_t>(port)) !=
        platform::PeerUser::Same) {
      log::printf(
          "wendlod: port {} is held by another account or program, not by this one — not "
          "opening it (choose another port with -dashboard-port)",
          port);
      return 1;
    }
    log::printf("wendlod: already running — opening {}", dashURL);
    (void)openBrowser(dashURL);
    return 0;
  }

  if (paired) {
    d->startTunnel(root);
  } else {
    log::printf("wendlod: not paired — open the dashboard wizard at {} or run `wendlod pair`",
                dashURL);
  }

  // The dashboard's callbacks.
  dashboard::Deps deps = dashboardDeps(d, root, opts.cfgPath, stop, opts.gui);

  // The dashboard task. Its port also tells a second instance that this one runs, so a failure to
  // serve it ends the daemon.
  struct Outcome {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<Error> failed;
  };
  auto dashOutcome = std::make_shared<Outcome>();
  std::jthread dashTask([root, port, deps, dashOutcome] {
    auto r = dashboard::Serve(root, port, deps, [](std::string_view l) { log::line(l); });
    if (!r) {
      std::lock_guard lock(dashOutcome->m);
      dashOutcome->failed = r.error();
      dashOutcome->cv.notify_all();
    }
  });

  DesktopSession desk;
  desk.start(root, stop, opts.window, opts.noTray, port, [d] {
    auto s = d->statusReport();
    TrayView v;
    v.paired = s.Paired;
    v.online = s.Online;
    v.updateAvailable = s.UpdateAvail;
    v.latest = s.UpdateLatest;
    v.publicURL = s.PublicURL;
    return v;
  });

  std::optional<Error> dashFailed;
  {
    std::unique_lock lock(dashOutcome->m);
    waitCtx(root, dashOutcome->cv, lock, std::nullopt,
            [&] { return dashOutcome->failed.has_value(); });
    dashFailed = dashOutcome->failed;
  }
  if (dashFailed) {
    log::printf("dashboard: {}", *dashFailed);
    desk.close();
    stop();
    d->stopTunnel();
    return 1;
  }

  log::line("wendlod: shutting down");
  desk.close();
  d->stopTunnel();
  stop();
  return 0;
}

}  // namespace wendlo::app
