#include "app/settings.hpp"

#include <filesystem>

#include "app/app.hpp"
#include "app/pair.hpp"
#include "desktop/desktop.hpp"
#include "php/php.hpp"
#include "platform/system/env.hpp"
#include "util/paths.hpp"
#include "util/timefmt.hpp"

namespace wendlo::app {
namespace {

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<> checkPHPBin(const Context& ctx, const std::string& bin) {
  std::error_code ec;
  auto st = std::filesystem::status(fsPath(bin), ec);
  if (ec || !std::filesystem::exists(st)) {
    return fail(Error(fmt::format("php binary not found: {} — give the full path of php.exe "
                                  "(php on Linux), or leave the field empty",
                                  bin),
                      ErrorKind::Invalid));
  }
  if (std::filesystem::is_directory(st)) {
    return fail(Error(
        fmt::format("php binary is a folder: {} — give the path of the php program inside it", bin),
        ErrorKind::Invalid));
  }
  std::string v = php::Version(ctx.scopedTimeout(std::chrono::seconds(10)), bin);
  if (!v.starts_with("PHP")) {
    return fail(Error(fmt::format("php binary does not run: \"{} -v\" did not report a PHP "
                                  "version — check that it is the PHP command-line program",
                                  bin),
                      ErrorKind::Invalid));
  }
  return {};
}

dashboard::StatusReport statusReport(daemon& d) {
  dashboard::StatusReport s;
  s.Version = std::string(kVersion);

  config::Config c = d.cfg.get();
  s.Paired = c.isPaired();
  s.Server = c.Server;
  s.DashboardPort = c.DashboardPort;
  s.Autostart = desktop::install::Installed();
  s.AutostartInfo = desktop::install::Info();
  const auto& p = c.project;
  if (!p.Slug.empty()) {
    s.Project = p;
    // With the slash: a folder's address, so that the index page's relative links resolve inside.
    s.PublicURL = withoutTrailingSlash(c.Server) + "/" + p.Slug + "/";
  }

  s.PHPNote = d.phpNote();
  if (auto rt = d.phpRuntime()) {
    s.PHPRunning = rt->Ready();
    s.PHPVersion = rt->Version;
    s.PHPBin = rt->Bin;
    s.PHPAddr = rt->Addr();
  } else if (std::string exe = platform::exeDir(); !exe.empty()) {
    std::string bin = php::Find(c.PHPBin, exe, config::ConfigDir());
    if (!bin.empty()) {
      s.PHPBin = bin;
      s.PHPVersion =
          php::Version(Context::background().scopedTimeout(std::chrono::seconds(10)), bin);
    }
  }

  s.PHPError = d.phpProblem();

  if (d.upd) {
    update::Snapshot u = d.upd->Snapshot();
    s.UpdateAvail = u.Available;
    s.UpdateRequired = u.Required;
    s.UpdateLatest = u.Latest;
    s.UpdateNotes = u.NotesURL;
    s.UpdateError = u.Err;
    s.UpdateApplying = u.Applying;
    s.UpdateManaged = d.upd->packageManaged();
    s.UpdateDownloaded = u.Downloaded;
    s.UpdateSize = u.DownloadSize;
    if (u.CheckedAt != std::chrono::system_clock::time_point{}) {
      s.UpdateChecked = rfc3339(u.CheckedAt);
    }
  }

  if (auto tc = d.client()) {
    auto st = tc->Status();
    s.Online = st.Online;
    s.Pending = st.Pending;
    if (st.LastHeartbeat) s.LastHeartbeat = rfc3339(*st.LastHeartbeat);
    s.LinkError = st.LinkError;
    if (st.ErrorSince) s.LinkErrorSince = rfc3339(*st.ErrorSince);
    if (st.RetryAt) s.LinkRetryAt = rfc3339(*st.RetryAt);
    s.LinkRefused = st.Refused;
    if (st.BackAt) s.LinkBackAt = rfc3339(*st.BackAt);
  }
  return s;
}

Result<bool> updateConfig(daemon& d, const Context& ctx, const dashboard::ConfigRequest& req) {
  if (req.RootPath) {
    if (auto r = checkRoot(*req.RootPath); !r) return fail(r.error());
  }
  // Values that could never work are refused before anything changes: stored, they would only
  // fail later, far from the form that took them.
  if (req.DashboardPort) {
    if (auto r = config::checkPort(*req.DashboardPort); !r) {
      return fail(Error::wrap("dashboard port", r.error()));
    }
  }
  if (req.Server && !req.Server->empty()) {
    if (auto r = config::checkServerURL(*req.Server); !r) return fail(r.error());
  }
  if (req.CacheMode && !config::knownCacheMode(*req.CacheMode)) {
    return fail(Error(
        fmt::format("unknown cache mode \"{}\": choose live, balanced or high", *req.CacheMode),
        ErrorKind::Invalid));
  }
  if (req.PHPBin && !req.PHPBin->empty()) {
    if (auto r = checkPHPBin(ctx, *req.PHPBin); !r) return fail(r.error());
  }

  // The project's settings as they are sent and stored.
  dashboard::ConfigRequest want = req;
  if (want.CacheMode) want.CacheMode = config::normalizeCacheMode(*want.CacheMode);

  // The settings the service keeps, in the order of their keys (which an unordered document has).
  json::Value patch = json::Value::object();
  config::forEachServiceSetting(
      [&](std::string_view key, const auto& value) {
        if (value) patch[std::string(key)] = *value;
      },
      want);

  if (!patch.empty() && d.cfg.get().isPaired()) {
    auto tc = d.client();
    if (!tc) return fail(Error("tunnel not running — cannot update server"));
    auto r = tc->UpdateProject(ctx.scopedTimeout(std::chrono::seconds(15)), json::Ordered(patch));
    if (!r) return fail(r.error());
  }

  bool restart = false;
  bool pairedFlag = false;
  auto saved = d.cfg.update([&](config::Config& c) {
    config::forEachChangeableSetting(
        [](std::string_view, const auto& value, auto& stored) {
          if (value) stored = *value;
        },
        want, c.project);
    if (req.PHPBin) c.PHPBin = *req.PHPBin;
    if (req.Server && !req.Server->empty() && *req.Server != c.Server) {
      c.Server = withoutTrailingSlash(*req.Server);
      restart = true;
    }
    if (req.DashboardPort && *req.DashboardPort != c.DashboardPort) {
      c.DashboardPort = *req.DashboardPort;
      restart = true;
    }
    pairedFlag = c.Paired;
  });
  if (!saved) return fail(saved.error());

  if (pairedFlag &&
      (req.RootPath || req.WatchChanges || req.PHPEnabled || req.PHPBin || req.SensitiveScan)) {
    d.stopTunnel();
    d.startTunnel(ctx);
  }
  return restart;
}

}  // namespace wendlo::app
