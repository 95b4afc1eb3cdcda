#include "app/daemon.hpp"

#include <chrono>

#include "php/php.hpp"
#include "platform/env.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "watch/watch.hpp"

namespace wendlo::app {
namespace {

// The relay's view of the PHP upstream.
class PHPUpstream final : public tunnel::Upstream {
 public:
  PHPUpstream(std::shared_ptr<php::Runtime> rt, php::PublicView view)
      : rt_(std::move(rt)), view_(std::move(view)) {}
  // Requests keep going to PHP while a dead server waits to be restarted: they are answered 502
  // "php upstream not running" then, rather than by the static responder's refusals.
  bool Ready() const override { return !rt_->Stopped(); }
  serve::Answer Handle(const Context& ctx, const std::string& method, const std::string& path,
                       const std::string& query, const tunnel::HeaderMap& headers,
                       std::string body) override {
    return rt_->Handle(ctx, method, path, query, headers, body, view_);
  }

 private:
  std::shared_ptr<php::Runtime> rt_;
  php::PublicView view_;  // the site's public address, which PHP is shown
};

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
  // The configuration folder (key, router, browser data) and the configuration file itself, which
  // may lie elsewhere; its key and accepted release beside it are refused by their names.
  o.Private = {config::ConfigDir(), cfg.Path()};
  if (rt) o.PHP = std::make_shared<PHPUpstream>(rt, php::publicView(cfg.Server, p.Slug));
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
        auto paths = watch::Paths(batch);
        if (auto r = client->Invalidate(ctx.scopedTimeout(std::chrono::seconds(15)), &paths);
            !r && !ctx.done()) {
          log::printf("watch: invalidate failed: {}", log::outside(r.error()));
        }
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

}  // namespace wendlo::app
