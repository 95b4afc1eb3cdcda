#include "app/dashboard_deps.hpp"

#include <thread>

#include "app/pair.hpp"
#include "app/settings.hpp"
#include "desktop/desktop.hpp"
#include "platform/env.hpp"
#include "util/log.hpp"
#include "util/timefmt.hpp"

namespace wendlo::app {

dashboard::Deps dashboardDeps(const std::shared_ptr<daemon>& d, const Context& root,
                              const std::string& cfgPath, const std::function<void()>& stop,
                              bool gui) {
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
  deps.PairStart = [d, root](const std::string& email) -> Result<> {
    return tunnel::RequestOTP(root.scopedTimeout(std::chrono::seconds(15)), d->cfg.get().Server,
                              email);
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
  deps.RootWarnings = [d](const std::string& folder) {
    return config::RootWarnings(folder, d->cfg.get().Path());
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
  deps.ApplyUpdate = [d, stop]() -> Result<> {
    auto u = d->upd;
    if (!u) return fail(Error("updater unavailable"));
    // The attempt has its own limit and outlives the request; a daemon shutting down meanwhile
    // does not cut a swap in half.
    std::thread([u, stop] {
      auto r = u->Apply(Context::background().scopedTimeout(std::chrono::seconds(300)));
      if (!r) {
        log::printf("update: apply failed: {}", r.error());
        return;
      }
      stop();
    }).detach();
    return {};
  };
  return deps;
}

}  // namespace wendlo::app
