// Taking back an update that does not come back.
//
// Before an update replaces anything, copies of what it replaces go into a folder beside the
// program: the program alone for a swap; for the installer, every file and folder it writes into
// the installation (what was not there is noted, and taken away again by a rollback). Once the new
// release has been started, the previous program runs once more from that copy, as a watch (the
// installer stops only the programs of the installation itself): the update counts as done when the
// new version answers on the dashboard's port with its own version within the bound. Otherwise the
// copies are put back, the reason is left where the user and the previous version find it, and the
// previous program is started again as it ran before.
#include <filesystem>
#include <fstream>

#include "platform/fs/fs.hpp"
#include "platform/http/http_client.hpp"
#include "platform/system/env.hpp"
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

// What the installer writes into the installation's folder: the two programs, and beside them the
// WebView2 loader, the uninstaller and the bundled PHP runtime (a folder, which it replaces whole).
constexpr std::string_view kInstalledPrograms[] = {"wendlod.exe", "wendlod-cli.exe"};
constexpr std::string_view kInstalledSupport[] = {"WebView2Loader.dll", "uninstall.exe",
                                                  "runtime/php"};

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
  // What to put back: the kept copy (empty: there was none, the update's one goes) and its
  // place. A program that cannot be put back keeps the previous version from starting again.
  struct Restore {
    std::string from, to;
    bool program = false;
  };
  std::vector<Restore> restore;
  std::string note;
  std::string log;
  std::int64_t waitMs = 0;
};

std::string encodePlan(const Plan& p) {
  json::Ordered restore = json::Ordered::array();
  for (const auto& r : p.restore) restore.push_back({r.from, r.to, r.program});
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
    for (auto& r : v->at("restore")) {
      p.restore.push_back(
          {r.at(0).get<std::string>(), r.at(1).get<std::string>(), r.at(2).get<bool>()});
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

// Copies a file (with its permission bits) or a folder with all in it.
Result<> copyKept(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (fs::is_directory(fsPath(from), ec)) {
    fs::create_directories(fsPath(to).parent_path(), ec);
    fs::copy(fsPath(from), fsPath(to),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return wendlo::fail(Error(fmt::format("copy {}: {}", from, ec.message())));
    return {};
  }
  fs::create_directories(fsPath(to).parent_path(), ec);
  fs::copy_file(fsPath(from), fsPath(to), fs::copy_options::overwrite_existing, ec);
  if (ec) return wendlo::fail(Error(fmt::format("copy {}: {}", from, ec.message())));
  return platform::copyMode(from, to);
}

// Takes the update's file or folder away. A file that cannot be deleted (a program that still
// runs) is moved aside, which Windows allows; a folder is moved aside whole before it is deleted,
// so that one that cannot be moved (a program in it still runs) stays whole rather than half
// deleted.
Result<> takeAway(const std::string& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(fsPath(path), ec);
  if (!fs::exists(st)) return {};
  const std::string aside = path + std::string(kOldSuffix);
  (void)detail::removeTree(aside);
  if (fs::is_directory(st)) {
    fs::rename(fsPath(path), fsPath(aside), ec);
    if (ec) return wendlo::fail(Error(fmt::format("move {} aside: {}", path, ec.message())));
  } else if (auto r = platform::removeFile(path); !r) {
    if (auto m = platform::renameFile(path, aside); !m) return m;
  }
  (void)detail::removeTree(aside);
  return {};
}

// Puts a kept copy back in its place, or, where nothing was kept, takes the update's away.
Result<> putBack(const Plan::Restore& r) {
  if (auto t = takeAway(r.to); !t) return t;
  if (r.from.empty()) return {};
  return copyKept(r.from, r.to);
}

}  // namespace

// ---- in the updating program ------------------------------------------------------------------

namespace {

// The names, relative to the program's folder, that an update replaces: the running program; with
// the installer, the rest of the installation too. Programs first.
std::vector<std::pair<std::string, bool>> replacedBy(const std::string& exe,
                                                     bool wholeInstallation) {
  const std::string self = pathString(fsPath(exe).filename());
  std::vector<std::pair<std::string, bool>> names = {{self, true}};
  if (!wholeInstallation) return names;
  for (auto n : kInstalledPrograms) {
    if (!equalFoldASCII(n, self)) names.emplace_back(n, true);
  }
  for (auto n : kInstalledSupport) names.emplace_back(n, false);
  return names;
}

}  // namespace

Result<std::string> State::keepPrevious(const std::string& exe, bool wholeInstallation) {
  const std::string dir = beside(exe, kPreviousDir);
  auto failed = [&](const Error& e) {
    (void)detail::removeTree(dir);
    return wendlo::fail(fail(Error::wrapWithMessage(
        fmt::format("update: keep the previous version: {}{}", e, cfaHint(e)), e)));
  };
  if (auto r = detail::removeTree(dir); !r) return failed(r.error());
  std::error_code ec;
  fs::create_directories(fsPath(dir), ec);
  if (ec) return failed(Error(ec.message()));
  for (const auto& [name, program] : replacedBy(exe, wholeInstallation)) {
    const std::string from = platform::joinPath(pathString(fsPath(exe).parent_path()), name);
    const bool there = fs::exists(fsPath(from), ec);
    if (ec) return failed(Error(fmt::format("{}: {}", from, ec.message())));
    if (!there) continue;  // the watch takes the update's one away
    if (auto r = copyKept(from, platform::joinPath(dir, name)); !r) return failed(r.error());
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
  const std::string folder = pathString(fsPath(exe).parent_path());
  for (const auto& [name, program] : replacedBy(exe, wholeInstallation)) {
    std::string kept = platform::joinPath(previousDir, name);
    std::error_code ec;
    if (!fs::exists(fsPath(kept), ec) && !ec) kept.clear();
    p.restore.push_back({kept, platform::joinPath(folder, name), program});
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
  if (auto r = launch_(watcher, {std::string(kWatchCommand), plan}); !r) {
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
  const fs::path folder = fsPath(p.program).parent_path();
  for (const auto& r : p.restore) {
    if (auto b = putBack(r); !b) {
      restored = restored && !r.program;
      record(p.log, fmt::format("update: could not put back {}: {}", r.to, b.error()));
      continue;
    }
    (void)detail::removeTree(r.to + std::string(kOldSuffix));
    // A folder of the installation that the update's files alone were in goes with them.
    if (const fs::path parent = fsPath(r.to).parent_path(); r.from.empty() && parent != folder) {
      std::error_code ec;
      fs::remove(parent, ec);  // only when empty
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
