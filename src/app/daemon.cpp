#include "app/daemon.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "php/php.hpp"
#include "platform/fs/dirwalk.hpp"
#include "platform/system/env.hpp"
#include "serve/serve.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "watch/watch.hpp"

namespace wendlo::app {
namespace {

// Whether the folder holds a script that PHP would run; the walk stops at the first one.
bool holdsScript(const Context& parent, const std::string& root) {
  auto [ctx, stop] = parent.withCancel();
  struct Finder final : platform::DirVisitor {
    std::function<void()> stop;
    bool found = false;
    void entry(std::string_view rel, const platform::EntryInfo& info) override {
      if (found || info.isDir || !serve::IsDynamic("/" + std::string(rel))) return;
      found = true;
      stop();
    }
  } finder;
  finder.stop = stop;
  platform::DirWalker walker;
  (void)walker.walk(ctx, root, finder);
  return finder.found;
}

}  // namespace

// The relay's view of the PHP upstream, started only when it is first needed: the folder holds
// a script and a request goes to PHP. Until then an idle static site keeps no PHP server alive; a
// server started is stopped again once the folder's last script is gone. Scripts are known only
// where the watcher follows the folder; without it the folder may gain one at any time, so PHP
// stays within reach and the first request that goes to it starts it.
class LazyPHP final : public tunnel::Upstream {
 public:
  LazyPHP(Context ctx, std::string bin, std::string root, std::string cfgDir, bool sensitive,
          bool watched, php::PublicView view)
      : ctx_(std::move(ctx)),
        bin_(std::move(bin)),
        root_(std::move(root)),
        cfgDir_(std::move(cfgDir)),
        sensitive_(sensitive),
        scripts_(!watched || holdsScript(ctx_, root_)),
        view_(std::move(view)) {}

  // Requests keep going to PHP while a dead server waits to be restarted: they are answered 502
  // "php upstream not running" then, rather than by the static responder's refusals. Before the
  // first start, PHP takes requests whenever the folder has scripts: the first one starts it.
  bool Ready() const override {
    std::lock_guard lock(m_);
    if (rt_) return !rt_->Stopped();
    return scripts_ && !failed_;
  }
  serve::Answer Handle(const Context& ctx, const std::string& method, const std::string& path,
                       const std::string& query, const tunnel::HeaderMap& headers,
                       std::string body) override {
    auto rt = ensure();
    if (!rt) return serve::textAnswer(502, "php upstream not running", serve::Responder::Error);
    return rt->Handle(ctx, method, path, query, headers, body, view_);
  }

  // The running servers, or none before the first start.
  std::shared_ptr<php::Runtime> runtime() const {
    std::lock_guard lock(m_);
    return rt_;
  }
  // What the status report says while no server runs (a failed start is a problem instead).
  std::string note() const {
    std::lock_guard lock(m_);
    if (rt_ || failed_) return "";
    return scripts_ ? "ready — starts when a script is requested"
                    : "not started — the folder has no PHP scripts";
  }

  // Why the last start failed, in the words of its log line; empty when it did not.
  std::string problem() const {
    std::lock_guard lock(m_);
    return failed_ ? "upstream failed: " + failure_ : "";
  }

  // Follows the folder's changes: a script that appears makes PHP available again (and a
  // failed start may be retried); once the last one is gone the servers are stopped.
  void changed(const std::vector<watch::Event>& batch) {
    bool created = false, removed = false;
    for (const auto& e : batch) {
      if (!serve::IsDynamic(e.Path)) continue;
      (e.Op == watch::Op::Delete ? removed : created) = true;
    }
    if (!created && !removed) return;
    const bool any = created || holdsScript(ctx_, root_);
    std::shared_ptr<php::Runtime> stopped;
    {
      std::lock_guard lock(m_);
      if (any && !scripts_) failed_ = false;
      scripts_ = any;
      if (!any) stopped = std::move(rt_);
    }
    if (stopped) {
      stopped->Stop();
      log::printf("php: the folder has no PHP scripts any more — PHP server stopped");
    }
  }

 private:
  std::shared_ptr<php::Runtime> ensure() {
    std::lock_guard starting(start_);  // one start at a time; the others wait for it
    {
      std::lock_guard lock(m_);
      if (rt_ || failed_) return rt_;
    }
    auto started = php::Start(ctx_, bin_, root_, cfgDir_, sensitive_);
    std::lock_guard lock(m_);
    if (!started) {
      failed_ = true;
      failure_ = log::outside(started.error());
      log::printf("php: upstream failed: {} — serving as static-only", failure_);
      return nullptr;
    }
    rt_ = *started;
    log::printf("php: {} upstream on {}", rt_->Version, rt_->Addr());
    return rt_;
  }

  const Context ctx_;
  const std::string bin_, root_, cfgDir_;
  const bool sensitive_;
  std::mutex start_;
  mutable std::mutex m_;
  bool scripts_;
  bool failed_ = false;
  std::string failure_;
  std::shared_ptr<php::Runtime> rt_;
  const php::PublicView view_;  // the site's public address, which PHP is shown
};

std::shared_ptr<tunnel::Client> daemon::client() {
  std::lock_guard lock(mu_);
  return tc_;
}

std::shared_ptr<php::Runtime> daemon::phpRuntime() {
  std::lock_guard lock(mu_);
  return php_ ? php_->runtime() : nullptr;
}

std::string daemon::phpNote() {
  std::lock_guard lock(mu_);
  return php_ ? php_->note() : "";
}

std::string daemon::phpProblem() {
  std::lock_guard lock(mu_);
  if (!tc_) return "";
  if (!phpErr_.empty()) return phpErr_;
  return php_ ? php_->problem() : "";
}

void daemon::startTunnel(const Context& parent) {
  std::lock_guard lock(mu_);
  if (tc_) return;
  auto [ctx, cancelSet] = parent.withCancel();
  config::Config cfg = this->cfg.get();
  const auto& p = cfg.project;

  std::shared_ptr<LazyPHP> lazy;
  phpErr_.clear();
  if (p.PHPEnabled) {
    std::string cfgDir = config::ConfigDir();
    std::string bin = php::Find(cfg.PHPBin, platform::exeDir(), cfgDir);
    if (bin.empty()) {
      log::printf("php: no runtime found — serving {} as static-only", p.Slug);
      phpErr_ = cfg.PHPBin.empty()
                    ? "no runtime found"
                    : fmt::format("no runtime found (the custom php binary {} does not exist)",
                                  cfg.PHPBin);
    } else {
      lazy = std::make_shared<LazyPHP>(ctx, bin, p.RootPath, cfgDir, p.SensitiveScan,
                                       p.WatchChanges, php::publicView(cfg.Server, p.Slug));
    }
  }
  php_ = lazy;

  tunnel::Options o;
  o.Server = cfg.Server;
  o.DeviceToken = cfg.DeviceToken;
  o.ProjectSlug = p.Slug;
  o.RootPath = p.RootPath;
  // The configuration folder (key, router, browser data) and the configuration file itself, which
  // may lie elsewhere; its key and accepted release beside it are refused by their names.
  o.Private = {config::ConfigDir(), cfg.Path()};
  o.PHP = lazy;
  o.Gate = tunnel::GateConfig{p.CacheMode, p.WatchChanges, p.ServeOffline, p.SensitiveScan};
  o.Logger = [](const std::string& line) { log::line(line); };
  o.Requests = requests;
  tc_ = tunnel::New(std::move(o));
  cancel_ = cancelSet;

  tasks_.emplace_back([client = tc_, ctx] {
    auto r = client->Run(ctx);
    if (!r && !ctx.canceled()) log::printf("tunnel exited: {}", log::outside(r.error()));
  });

  if (p.WatchChanges) {
    tasks_.emplace_back([client = tc_, ctx, root = p.RootPath, lazy] {
      watch::Watcher w{root};
      (void)w.Run(ctx, [&client, &ctx, &lazy](const std::vector<watch::Event>& batch) {
        log::printf("watch: {}", log::outside(watch::Summarize(batch)));
        if (lazy) lazy->changed(batch);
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
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    tc_.reset();
    cancel_ = nullptr;
    php_.reset();
    phpErr_.clear();
    running = std::move(tasks_);
    tasks_.clear();
  }
  running.clear();  // joins, outside the lock
}

}  // namespace wendlo::app
