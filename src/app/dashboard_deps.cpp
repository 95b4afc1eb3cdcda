#include "app/dashboard_deps.hpp"

#include "app/pair.hpp"
#include "app/settings.hpp"
#include "desktop/desktop.hpp"
#include "platform/system/env.hpp"
#include "util/log.hpp"
#include "util/timefmt.hpp"

namespace wendlo::app {

void UpdateApplies::start(std::function<Result<>()> apply, std::function<void()> then) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([apply = std::move(apply), then = std::move(then), ended] {
    auto r = apply();
    if (!r) {
      log::printf("update: apply failed: {}", r.error());
    } else {
      then();
    }
    *ended = true;
  });
  std::vector<Task> done;
  std::lock_guard lock(m_);
  // Those that have ended are joined (as `done` goes) rather than kept.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->ended) {
      done.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back({std::move(ended), std::move(t)});
}

void UpdateApplies::wait() {
  std::vector<Task> all;
  {
    std::lock_guard lock(m_);
    all.swap(tasks_);
  }
  all.clear();  // joins each
}

dashboard::Deps dashboardDeps(const std::shared_ptr<daemon>& d, const Context& root,
                              const std::string& cfgPath, const std::function<void()>& stop,
                              bool gui, std::shared_ptr<UpdateApplies> applies) {
  if (!applies) applies = std::make_shared<UpdateApplies>();
  dashboard::Deps deps;
  deps.Status = [d] { return statusReport(*d); };
  deps.Invalidate = [d, root](const std::vector<std::string>& paths) -> Result<> {
    auto tc = d->client();
    if (!tc) return fail(Error("daemon is not paired"));
    return tc->Invalidate(root.scopedTimeout(std::chrono::seconds(15)), &paths);
  };
  deps.Resync = [d, root]() -> Result<> {
    auto tc = d->client();
    if (!tc) return fail(Error("daemon is not paired"));
    return tc->RegisterProject(root, projectPayload(d->cfg.get()));
  };
  deps.Retry = [d]() -> Result<> {
    auto tc = d->client();
    if (!tc) return fail(Error("daemon is not paired"));
    tc->Wake("retry requested");
    return {};
  };
  deps.PairStart = [d, root](const std::string& email) -> Result<> {
    if (auto r = checkEmail(email); !r) return r;
    std::string server = d->cfg.get().Server;
    auto r = tunnel::RequestOTP(root.scopedTimeout(std::chrono::seconds(15)), server, email);
    if (!r) return fail(explain(PairStep::RequestCode, server, r.error()));
    return {};
  };
  deps.PairFinish = [d, root](const dashboard::PairRequest& r) -> Result<> {
    PairAnswers a{r.Email, r.Code, {}};
    config::forEachSetting(
        [](std::string_view, auto& answer, const auto& asked) { answer = asked; }, a.project, r);
    if (auto e = finishPairing(root, d->cfg, a); !e) return e;
    // A set still running from an earlier pairing would go on with the old token and project.
    d->stopTunnel();
    d->startTunnel(root);
    return {};
  };
  deps.UpdateConfig = [d, root](const dashboard::ConfigRequest& r) {
    return updateConfig(*d, root, r);
  };
  deps.Unpair = [d]() -> Result<> {
    auto saved = d->cfg.update([](config::Config& c) {
      c.DeviceToken.clear();
      c.Paired = false;
    });
    if (!saved) return saved;
    d->stopTunnel();
    return {};
  };
  deps.Requests = [log = d->requests](std::uint64_t since) {
    auto page = log->Since(since);
    dashboard::RequestsPage out;
    out.Last = page.Last;
    out.Requests.reserve(page.Records.size());
    for (const auto& r : page.Records) {
      out.Requests.push_back({r.Seq, rfc3339(r.Time), r.Method, r.Path, r.HadQuery, r.Status,
                              r.Bytes, r.Took.count(), std::string(tunnel::responderName(r.By))});
    }
    return out;
  };
  deps.Log = [d] {
    auto lines = log::lastLines(300);
    // No line should hold the token; should one ever, it is not shown.
    std::string token = d->cfg.get().DeviceToken;
    for (auto& l : lines) {
      if (token.empty()) break;
      constexpr std::string_view kHidden = "[token]";
      for (auto at = l.find(token); at != std::string::npos;
           at = l.find(token, at + kHidden.size())) {
        l.replace(at, token.size(), kHidden);
      }
    }
    return lines;
  };
  deps.FolderWarnings = [d](const std::string& rootPath) {
    const auto cfg = d->cfg.get();
    return folderWarnings(rootPath, cfg.project.PHPEnabled, cfg.Path());
  };
  deps.Autostart = [cfgPath, gui](bool on) -> Result<> {
    if (!on) return desktop::install::Uninstall();
    auto exe = platform::exePath();
    if (!exe) return fail(exe.error());
    return desktop::install::Install(*exe, cfgPath, desktop::install::autostartArgs(gui));
  };
  deps.Browse = [d](const std::string& startDir) {
    return desktop::browse::Pick(startDir.empty() ? d->cfg.get().project.RootPath : startDir);
  };
  deps.CheckUpdate = [d, root]() -> Result<> {
    auto u = d->upd;
    if (!u) return fail(Error("updater unavailable"));
    auto r = u->Check(root.scopedTimeout(std::chrono::seconds(25)));
    if (!r) return fail(r.error());
    return {};
  };
  deps.ApplyUpdate = [d, root, stop, applies]() -> Result<> {
    auto u = d->upd;
    if (!u) return fail(Error("updater unavailable"));
    // Refused here, not in the attempt: the page would otherwise show it as started.
    if (u->packageManaged()) return fail(Error(std::string(update::kPackageManagedError)));
    // A shutdown meanwhile cuts the check and the download, while nothing has been replaced yet;
    // the swap itself takes no token, and the run waits for it (see UpdateApplies).
    applies->start([u, root] { return u->Apply(root.scopedTimeout(std::chrono::seconds(300))); },
                   stop);
    return {};
  };
  return deps;
}

}  // namespace wendlo::app
