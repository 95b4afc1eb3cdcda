// Taking back an update that does not come back.
//
// Before an update replaces anything, copies of the programs it replaces go into a folder beside
// them. Once the new release has been started, the previous program runs once more from that copy,
// as a watch (the installer stops only the programs of the installation itself): the update counts
// as done when the new version answers on the dashboard's port with its own version within the
// bound. Otherwise the copies are put back, the reason is left where the user and the previous
// version find it, and the previous program is started again as it ran before.
#include <filesystem>
#include <fstream>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "update/internal.hpp"
#include "update/update.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace wendlo::update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The two programs of an installation.
constexpr std::string_view kInstalledPrograms[] = {"wendlod.exe", "wendlod-cli.exe"};

std::string beside(const std::string& file, std::string_view name) {
  return pathString(fsPath(file).parent_path() / fsPath(name));
}

std::string updateLogPath() {
  std::error_code ec;
  return pathString(fs::temp_directory_path(ec) / fsPath(kInstallerLog));
}

struct Plan {
  std::string version;   // the new version, which must answer
  std::string previous;  // the version that watches
  std::int64_t port = 0;
  std::string program;  // started again after a rollback, with `args`
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> restore;  // kept copy, its place
  std::string note;
  std::string log;
  std::int64_t waitMs = 0;
};

std::string encodePlan(const Plan& p) {
  json::Ordered restore = json::Ordered::array();
  for (auto& [from, to] : p.restore) restore.push_back({from, to});
  json::Ordered v = {{"version", p.version}, {"previous", p.previous}, {"port", p.port},
                     {"program", p.program}, {"args", p.args},         {"restore", restore},
                     {"note", p.note},       {"log", p.log},           {"wait_ms", p.waitMs}};
  return json::encode(v, 1) + "\n";
}

Result<Plan> loadPlan(const std::string& path) {
  auto text = platform::readSmallFile(path);
  if (!text) return wendlo::fail(Error::wrap("read watch plan", text.error()));
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return wendlo::fail(Error("watch plan: bad json"));
  Plan p;
  try {
    p.version = v->at("version").get<std::string>();
    p.previous = v->at("previous").get<std::string>();
    p.port = v->at("port").get<std::int64_t>();
    p.program = v->at("program").get<std::string>();
    p.args = v->at("args").get<std::vector<std::string>>();
    for (auto& pair : v->at("restore")) {
      p.restore.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    p.note = v->at("note").get<std::string>();
    p.log = v->at("log").get<std::string>();
    p.waitMs = v->at("wait_ms").get<std::int64_t>();
  } catch (const std::exception& e) {
    return wendlo::fail(Error(fmt::format("watch plan: {}", e.what())));
  }
  if (p.port <= 0 || p.port > 65535) return wendlo::fail(Error("watch plan: no dashboard port"));
  return p;
}

// One line in the process log and in the update log, where the installer writes its own.
void record(const std::string& updateLog, std::string_view line) {
  log::line(line);
  if (updateLog.empty()) return;
  std::ofstream f(fsPath(updateLog), std::ios::app | std::ios::binary);
  std::string l = log::formatLine(line);
  if (platform::osName() == "windows" && !l.empty() && l.back() == '\n')
    l.insert(l.size() - 1, "\r");
  f << l;
}

// The version the dashboard on `port` reports; nothing while none answers.
std::optional<std::string> versionOn(platform::HttpClient& hc, std::int64_t port) {
  platform::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/local/status", port);
  auto [ctx, cancel] = Context::background().withTimeout(3s);
  auto r = hc.send(ctx, req, 1 << 20);
  if (!r || r->status != 200) return std::nullopt;
  auto v = json::parse(r->body);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("version");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool sameVersion(std::string_view a, std::string_view b) {
  return splitV(a) == splitV(b);
}

// Puts a kept copy back in its place. The new file goes first; one that cannot be deleted (a
// program that still runs) is moved aside, which Windows allows.
Result<> putBack(const std::string& from, const std::string& to) {
  if (auto r = platform::removeFile(to); !r && !r.error().is(ErrorKind::NotFound)) {
    if (auto m = platform::renameFile(to, to + std::string(kOldSuffix)); !m) return m;
  }
  std::error_code ec;
  fs::copy_file(fsPath(from), fsPath(to), fs::copy_options::overwrite_existing, ec);
  if (ec) return wendlo::fail(Error(fmt::format("copy {}: {}", from, ec.message())));
  return platform::copyMode(from, to);
}

}  // namespace

// ---- in the updating program ------------------------------------------------------------------

Result<std::string> State::keepPrevious(const std::string& exe, bool wholeInstallation) {
  const std::string dir = beside(exe, kPreviousDir);
  std::vector<std::string> names = {pathString(fsPath(exe).filename())};
  if (wholeInstallation) {
    for (auto n : kInstalledPrograms) {
      std::string name(n);
      if (!equalFoldASCII(name, names[0]) && platform::statPath(beside(exe, name))) {
        names.push_back(name);
      }
    }
  }
  auto failed = [&](const Error& e) {
    (void)detail::removeTree(dir);
    return wendlo::fail(fail(Error::wrapWithMessage(
        fmt::format("update: keep the previous version: {}{}", e, cfaHint(e)), e)));
  };
  if (auto r = detail::removeTree(dir); !r) return failed(r.error());
  std::error_code ec;
  fs::create_directories(fsPath(dir), ec);
  if (ec) return failed(Error(ec.message()));
  for (auto& name : names) {
    const std::string from = beside(exe, name), to = platform::joinPath(dir, name);
    fs::copy_file(fsPath(from), fsPath(to), fs::copy_options::overwrite_existing, ec);
    if (ec) return failed(Error(fmt::format("copy {}: {}", name, ec.message())));
    if (auto r = platform::copyMode(from, to); !r) return failed(r.error());
  }
  return dir;
}

void State::startWatch(const std::string& exe, const std::string& previousDir,
                       const std::string& version, bool wholeInstallation) {
  if (dashboardPort_ <= 0) {
    log::printf("update: the dashboard's port was chosen for this run only: {} is not watched",
                version);
    (void)detail::removeTree(previousDir);
    return;
  }
  Plan p;
  p.version = version;
  p.previous = current_;
  p.port = dashboardPort_;
  p.program = exe;
  p.args = args_;
  p.args.emplace_back("-relaunch");
  const std::string self = pathString(fsPath(exe).filename());
  p.restore.emplace_back(platform::joinPath(previousDir, self), exe);
  if (wholeInstallation) {
    for (auto n : kInstalledPrograms) {
      std::string kept = platform::joinPath(previousDir, n);
      if (!equalFoldASCII(n, self) && platform::statPath(kept)) {
        p.restore.emplace_back(kept, beside(exe, n));
      }
    }
  }
  p.note = beside(exe, kRollbackNote);
  p.log = updateLogPath();
  p.waitMs = comeBackWait_.count();
  const std::string plan = platform::joinPath(previousDir, kWatchPlan);
  if (auto r = platform::writeFile(plan, encodePlan(p)); !r) {
    log::printf("update: {} is not watched: {}", version, r.error());
    (void)detail::removeTree(previousDir);
    return;
  }
  const std::string watcher = platform::joinPath(previousDir, self);
  if (auto r = detail::launchDetached(watcher, {std::string(kWatchCommand), plan}); !r) {
    log::printf("update: {} is not watched: {}", version, r.error());
    (void)detail::removeTree(previousDir);  // nothing will put the copies back
  }
}

// ---- the watch --------------------------------------------------------------------------------

int Watch(const Context& ctx, const std::string& planPath) {
  auto plan = loadPlan(planPath);
  if (!plan) {
    log::printf("update: watch: {}", plan.error());
    return 1;
  }
  const Plan& p = *plan;
  auto hc = platform::HttpClient::create({std::chrono::milliseconds(3000)});
  // The previous version answers until it has stopped; the new one cannot bind the port before.
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    auto v = versionOn(*hc, p.port);
    if (!v || !sameVersion(*v, p.previous)) break;
    if (!sleepCtx(ctx, 250ms)) return 1;
  }
  const auto wait = std::chrono::milliseconds(p.waitMs);
  for (auto deadline = Clock::now() + wait;;) {
    if (auto v = versionOn(*hc, p.port); v && sameVersion(*v, p.version)) {
      record(p.log,
             fmt::format("update: {} answers on its dashboard; the update is complete", p.version));
      // The new version removes the copies once the plan is gone.
      (void)platform::removeFile(planPath);
      return 0;
    }
    if (Clock::now() >= deadline) break;
    if (!sleepCtx(ctx, 500ms)) return 1;
  }

  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  const std::string reason = fmt::format(
      "update to {} failed: the new version did not answer on its dashboard within {} s; {} was "
      "put back (log: {})",
      p.version, secs, p.previous, p.log);
  record(p.log, "update: " + reason);
  bool restored = true;
  for (auto& [from, to] : p.restore) {
    if (auto r = putBack(from, to); !r) {
      restored = false;
      record(p.log, fmt::format("update: could not put back {}: {}", to, r.error()));
    } else {
      (void)platform::removeFile(to + std::string(kOldSuffix));
    }
  }
  if (!restored) return 1;
  if (auto r = platform::writeFile(p.note, reason + "\n"); !r) {
    record(p.log,
           fmt::format("update: could not leave the reason for {}: {}", p.previous, r.error()));
  }
  // Gone before the previous version starts, which then removes the copies.
  (void)platform::removeFile(planPath);
  if (auto r = detail::launchDetached(p.program, p.args); !r) {
    record(p.log, fmt::format("update: could not start {} again: {}", p.previous, r.error()));
    return 1;
  }
  record(p.log, fmt::format("update: {} started again: {}", p.previous, p.program));
  return 0;
}

std::string takeRollbackNote(const std::string& exePath) {
  std::string exe = exePath;
  if (exe.empty()) {
    auto p = platform::exePath();
    if (!p) return {};
    exe = *p;
  }
  if (auto r = platform::resolvePath(exe)) exe = *r;
  const std::string path = beside(exe, kRollbackNote);
  auto text = platform::readSmallFile(path);
  if (!text) return {};
  (void)platform::removeFile(path);
  return std::string(trimSpace(*text));
}

}  // namespace wendlo::update
