// The status report, live settings changes and the dashboard's callbacks.
#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "php/php.hpp"
#include "platform/env.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace wendlo::app {
namespace {

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Formats in UTC with whole seconds. Rounding down, not toward zero, keeps times before 1970
// right: half a second before the epoch becomes second -1, whose day starts at -86400, leaving
// 86399 seconds, so the text is 1969-12-31T23:59:59Z.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Takes one copy of the record under the store's lock, then asks the PHP runtime, the updater and
// the tunnel client in turn. An absent part leaves its fields at their defaults, and
// dashboard::toJSON leaves out empty optional texts and an unset project.
dashboard::StatusReport daemon::statusReport() {
  dashboard::StatusReport s;
  s.Version = std::string(kVersion);

  config::Config c = cfg.get();
  s.Paired = c.isPaired();
  s.Server = c.Server;
  s.DashboardPort = c.DashboardPort;
  s.Autostart = desktop::install::Installed();
  s.AutostartInfo = desktop::install::Info();
  const auto& p = c.project;
  if (!p.Slug.empty()) {
    // Values are matched by position. The last four are all bools, so swapping two of them would
    // still compile and show the wrong switch.
    s.Project = dashboard::ProjectView{p.Slug,         p.RootPath,      p.CacheMode, p.WatchChanges,
                                       p.ServeOffline, p.SensitiveScan, p.PHPEnabled};
    s.PublicURL = withoutTrailingSlash(c.Server) + "/" + p.Slug;
  }

  if (auto rt = phpRuntime()) {
    s.PHPRunning = rt->Ready();
    s.PHPVersion = rt->Version;
    s.PHPBin = rt->Bin;
    s.PHPAddr = rt->Addr();
  } else if (std::string exe = platform::exeDir(); !exe.empty()) {
    // Reached only without a runtime: PHPBin and PHPVersion then describe the binary that would be
    // found, while PHPRunning and PHPAddr are not filled in.
    std::string bin = php::Find(c.PHPBin, exe, config::ConfigDir());
    if (!bin.empty()) {
      s.PHPBin = bin;
      s.PHPVersion =
          php::Version(Context::background().scopedTimeout(std::chrono::seconds(10)), bin);
    }
  }

  if (upd) {
    update::Snapshot u = upd->Snapshot();
    s.UpdateAvail = u.Available;
    s.UpdateRequired = u.Required;
    s.UpdateLatest = u.Latest;
    s.UpdateNotes = u.NotesURL;
    s.UpdateError = u.Err;
    s.UpdateApplying = u.Applying;
    // The zero time point is left as an empty text, which the JSON omits, instead of being shown
    // as a date in 1970.
    if (u.CheckedAt != std::chrono::system_clock::time_point{}) {
      s.UpdateChecked = rfc3339(u.CheckedAt);
    }
  }

  if (auto tc = client()) {
    auto st = tc->Status();
    s.Online = st.Online;
    s.Pending = st.Pending;
    if (st.LastHeartbeat) s.LastHeartbeat = rfc3339(*st.LastHeartbeat);
  }
  return s;
}

// Runs in a fixed order: check the request, patch the service, save the record, restart the
// tunnel. Both checks come before anything is changed, and a refusal by the service returns before
// the save, so the file does not get ahead of the service.
Result<bool> daemon::updateConfig(const Context& ctx, const dashboard::ConfigRequest& req) {
  if (req.RootPath) {
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined is answered as "folder
    // not found", like one that is a plain file.
    if (!std::filesystem::is_directory(fsPath(*req.RootPath), ec)) {
      return failf("folder not found: {}", *req.RootPath);
    }
  }
  // A port the dashboard could never listen on would make every later start fail.
  if (req.DashboardPort && (*req.DashboardPort < 1 || *req.DashboardPort > 65535)) {
    return failf("invalid dashboard port: {}", *req.DashboardPort);
  }

  // The settings the service keeps, in the order of their keys.
  json::Ordered patch = json::Ordered::object();
  // Each test asks whether the field was sent, so an explicit false still goes into the patch. The
  // keys are added alphabetically, and a new one belongs at its place in that order.
  if (req.CacheMode) patch["cache_mode"] = config::normalizeCacheMode(*req.CacheMode);
  if (req.PHPEnabled) patch["php_enabled"] = *req.PHPEnabled;
  if (req.SensitiveScan) patch["sensitive_scan"] = *req.SensitiveScan;
  if (req.ServeOffline) patch["serve_offline"] = *req.ServeOffline;
  if (req.WatchChanges) patch["watch_changes"] = *req.WatchChanges;

  if (!patch.empty() && cfg.get().isPaired()) {
    auto tc = client();
    if (!tc) return fail(Error("tunnel not running — cannot update server"));
    auto r = tc->UpdateProject(ctx.scopedTimeout(std::chrono::seconds(15)), patch);
    if (!r) return fail(r.error());
  }

  bool restart = false;
  bool pairedFlag = false;
  // The lambda runs under the store's lock, which is not recursive: calling cfg.get() inside it
  // would deadlock. That is why the paired flag is carried out through a local.
  auto saved = cfg.update([&](config::Config& c) {
    auto& p = c.project;
    if (req.RootPath) p.RootPath = *req.RootPath;
    if (req.CacheMode) p.CacheMode = config::normalizeCacheMode(*req.CacheMode);
    if (req.WatchChanges) p.WatchChanges = *req.WatchChanges;
    if (req.ServeOffline) p.ServeOffline = *req.ServeOffline;
    if (req.SensitiveScan) p.SensitiveScan = *req.SensitiveScan;
    if (req.PHPEnabled) p.PHPEnabled = *req.PHPEnabled;
    if (req.PHPBin) c.PHPBin = *req.PHPBin;
    if (req.Server && !req.Server->empty() && *req.Server != c.Server) {
      c.Server = withoutTrailingSlash(*req.Server);
      restart = true;
    }
    // dashboard::Serve is given its port when it starts, so a new port is only stored here and
    // reported as needing a restart. Sending the current port again changes nothing.
    if (req.DashboardPort && *req.DashboardPort != c.DashboardPort) {
      c.DashboardPort = *req.DashboardPort;
      restart = true;
    }
    pairedFlag = c.Paired;
  });
  if (!saved) return fail(saved.error());

  // Presence is enough here: sending one of these fields with its old value still restarts the
  // tunnel.
  if (pairedFlag &&
      (req.RootPath || req.WatchChanges || req.PHPEnabled || req.PHPBin || req.SensitiveScan)) {
    stopTunnel();
    startTunnel(ctx);
  }
  return restart;
}

// Wires each dashboard action to the daemon. Most callbacks hold a shared pointer, so the daemon
// lives as long as they do, and work that takes a context uses the root one or a limit cut from
// it, except the update, which has its own.
dashboard::Deps dashboardDeps(const std::shared_ptr<daemon>& d, const Context& root,
                              const std::string& cfgPath, const std::function<void()>& stop,
                              bool gui) {
  dashboard::Deps deps;
  deps.Status = [d] { return d->statusReport(); };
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
    PairAnswers a{r.Email,        r.Code,         r.Slug,          r.RootPath,  r.CacheMode,
                  r.WatchChanges, r.ServeOffline, r.SensitiveScan, r.PHPEnabled};
    // A failed pairing returns here, before the tunnel that may be running is touched.
    if (auto e = finishPairing(root, d->cfg, a); !e) return e;
    // A set still running from an earlier pairing would go on with the old token and project.
    d->stopTunnel();
    d->startTunnel(root);
    return {};
  };
  deps.UpdateConfig = [d, root](const dashboard::ConfigRequest& r) {
    return d->updateConfig(root, r);
  };
  deps.Unpair = [d]() -> Result<> {
    // The empty token also replaces the stored one when the record is saved. Server and project
    // settings stay, ready for a later pairing.
    auto saved = d->cfg.update([](config::Config& c) {
      c.DeviceToken.clear();
      c.Paired = false;
    });
    if (!saved) return saved;
    d->stopTunnel();
    return {};
  };
  // Holds only the request log, picked when this table is built, and not the daemon.
  deps.Requests = [log = d->requests](std::uint64_t since) {
    auto page = log->Since(since);
    dashboard::RequestsPage out;
    out.Last = page.Last;
    out.Requests.reserve(page.Records.size());
    for (const auto& r : page.Records) {
      // Also filled by position. Took's bare count goes out under "duration_us", so it has to be
      // in microseconds.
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
    // An empty start folder, which a bad request body also produces, opens the picker at the
    // project's folder.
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
      // The request has already been answered by now, so a failure can only go to the log. The
      // program is stopped only after the update was applied.
      auto r = u->Apply(Context::background().scopedTimeout(std::chrono::seconds(300)));
      if (!r) {
        log::printf("update: apply failed: {}", r.error());
        return;
      }
      stop();
    }).detach();
    // Success means no more than that the attempt has started.
    return {};
  };
  return deps;
}

}  // namespace wendlo::app
