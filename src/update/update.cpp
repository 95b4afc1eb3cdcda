#include "update/update.hpp"

#include <charconv>
#include <filesystem>
#include <limits>

#include "platform/base/os_error.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"
#include "platform/system/env.hpp"
#include "update/internal.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/scope.hpp"
#include "util/strings.hpp"

namespace wendlo::update {

using namespace std::chrono_literals;

// ---- manifest ---------------------------------------------------------------------------------

Result<> fromJSON(const json::Value& v, Artifact& out) {
  for (auto r : {json::get(v, "url", out.URL), json::get(v, "sha256", out.SHA256),
                 json::get(v, "size", out.Size)}) {
    if (!r) return r;
  }
  return {};
}

Result<> fromJSON(const json::Value& v, Manifest& out) {
  for (auto r :
       {json::get(v, "version", out.Version), json::get(v, "released_at", out.ReleasedAt),
        json::get(v, "notes_url", out.NotesURL), json::get(v, "min_supported", out.MinSupported),
        json::get(v, "files", out.Files)}) {
    if (!r) return r;
  }
  if (const json::Value* inst = json::find(v, "installer"); inst && !inst->is_null()) {
    Artifact a;
    if (auto r = json::decodeValue(*inst, "installer", a); !r) return r;
    out.Installer = std::move(a);
  }
  return {};
}

// ---- versions ---------------------------------------------------------------------------------

namespace {

std::int64_t versionPiece(std::string_view p) {
  // Cut at the first "-" or "+": a pre-release or build suffix (so no sign survives either).
  p = p.substr(0, p.find_first_of("-+"));
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || end != p.data() + p.size()) return 0;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return ec == std::errc() ? n : 0;
}

}  // namespace

Version splitV(std::string_view v) {
  v = trimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto parts = split(v, '.');
  std::int64_t n[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) n[i] = versionPiece(parts[i]);
  return {n[0], n[1], n[2]};
}

bool semverNewer(std::string_view current, std::string_view latest) {
  Version c = splitV(current), l = splitV(latest);
  if (l.major != c.major) return l.major > c.major;
  if (l.minor != c.minor) return l.minor > c.minor;
  return l.patch > c.patch;
}

// ---- small pieces -----------------------------------------------------------------------------

std::string artifactKey(std::string_view os, std::string_view arch, bool gui) {
  if (os == "windows") return gui ? "windows-amd64" : "windows-amd64-cli";
  return fmt::format("{}-{}", os, arch);
}

std::string cfaHint(const Error& err) {
  if (err.is(ErrorKind::NotFound) || platform::isPermissionDenied(err)) {
    return " \u2014 the app folder may be blocked by Windows ransomware protection (Controlled "
           "Folder Access); move Wendlo out of protected folders or allow it in Windows Security";
  }
  return "";
}

bool installedAt(std::string_view exePath, std::string_view localAppData) {
  if (localAppData.empty() || exePath.empty()) return false;
  std::string dir = platform::joinPath(platform::joinPath(localAppData, "Programs"), "Wendlo");
  dir += platform::pathSeparator();
  return hasPrefix(asciiLower(exePath), asciiLower(dir));
}

bool packageManagedAt(std::string_view exePath) {
  auto dir = fsPath(exePath).parent_path();
  return dir.filename() == "bin" && dir.parent_path().filename() == "usr";
}

namespace {

std::string dirOf(const std::string& path) {
  return pathString(fsPath(path).parent_path());
}

std::string besideExe(const std::string& exe, std::string_view name) {
  return platform::joinPath(dirOf(exe), name);
}

}  // namespace

namespace detail {

Result<> removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(fsPath(path), ec);
  if (ec) return wendlo::fail(platform::osError("remove " + path, ec));
  return {};
}

Result<> launchDetached(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.contain = false;
  spec.inheritStdio = true;
  auto p = platform::Process::start(spec);
  if (!p) return wendlo::fail(p.error());
  return {};  // an independent child outlives its Process object
}

}  // namespace detail

using detail::launchDetached;
using detail::removeTree;

// ---- State ------------------------------------------------------------------------------------

State::State(Options o)
    : current_(std::move(o.current)),
      gui_(o.gui),
      client_(std::move(o.client)),
      args_(std::move(o.args)),
      exePath_(std::move(o.exePath)),
      rename_(std::move(o.rename)),
      writeNew_(std::move(o.writeNew)),
      downloadLimit_(o.downloadLimit),
      launch_(std::move(o.launch)),
      keys_(std::move(o.releaseKeys)),
      acceptedPath_(std::move(o.acceptedPath)),
      dashboardPort_(o.dashboardPort),
      comeBackWait_(o.comeBackWait.count() > 0
                        ? o.comeBackWait
                        : std::chrono::duration_cast<std::chrono::milliseconds>(kComeBackWait)) {
  server_ = std::move(o.server);
  while (!server_.empty() && server_.back() == '/') server_.pop_back();
  if (!client_) client_ = platform::HttpClient::create({std::chrono::milliseconds(20000)});
  if (!rename_) rename_ = platform::renameFile;
  if (!writeNew_) writeNew_ = platform::writeNewFile;
  if (!launch_) launch_ = launchDetached;
  accepted_ = loadAccepted();
}

update::Snapshot State::Snapshot() const {
  std::lock_guard lock(mu_);
  return {available_, required_,         applying_,
          latest_,    notesURL_,         err_.empty() ? rollback_ : err_,
          checkedAt_, received_->load(), downloadSize_.load()};
}

void State::noteRollback(const std::string& text) {
  std::lock_guard lock(mu_);
  rollback_ = text;
}

void State::setErr(const std::string& text) {
  std::lock_guard lock(mu_);
  err_ = text;
  checkedAt_ = std::chrono::system_clock::now();
}

Error State::fail(const Error& e) {
  std::lock_guard lock(mu_);
  err_ = e.message();
  return e;
}

Result<Manifest> State::Check(const Context& ctx) {
  platform::HttpRequest req;
  req.url = server_ + std::string(kManifestPath);
  auto res = client_->send(ctx, req, kManifestLimit);
  if (!res) {
    setErr(res.error().message());
    return wendlo::fail(res.error());
  }
  if (res->status != 200) {
    Error e(fmt::format("manifest: HTTP {}", res->status), ErrorKind::HttpStatus, res->status);
    setErr(e.message());
    return wendlo::fail(e);
  }
  // The signature is judged before a byte of the manifest is read.
  if (auto r = checkSignature(ctx, res->body); !r) {
    setErr(r.error().message());
    return wendlo::fail(r.error());
  }
  Manifest m;
  Result<> decoded = res->exceeded
                         ? wendlo::fail(Error("manifest larger than 1 MiB", ErrorKind::Exceeded))
                         : json::decode(res->body, m);
  if (!decoded) {
    setErr("manifest: bad json");
    return wendlo::fail(decoded.error());
  }
  if (m.Version.empty()) {
    Error e("manifest: empty version", ErrorKind::Decode);
    setErr(e.message());
    return wendlo::fail(e);
  }
  if (auto r = acceptVersion(m.Version); !r) {
    setErr(r.error().message());
    return wendlo::fail(r.error());
  }
  std::lock_guard lock(mu_);
  latest_ = m.Version;
  notesURL_ = m.NotesURL;
  checkedAt_ = std::chrono::system_clock::now();
  err_.clear();
  available_ = semverNewer(current_, m.Version);
  required_ = available_ && !m.MinSupported.empty() && semverNewer(current_, m.MinSupported);
  return m;
}

Result<> State::Apply(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (applying_) return wendlo::fail(Error("update already in progress"));
    applying_ = true;
    rollback_.clear();  // a new attempt has its own outcome
  }
  ScopeExit done([this] {
    std::lock_guard lock(mu_);
    applying_ = false;
  });

  auto m = Check(ctx);
  if (!m) return wendlo::fail(m.error());
  if (!semverNewer(current_, m->Version)) {
    Error e("already on the latest version");
    std::lock_guard lock(mu_);
    err_ = e.message();
    return wendlo::fail(e);
  }
  // The check above still tells the page that a newer version exists.
  if (packageManaged()) return wendlo::fail(fail(Error(std::string(kPackageManagedError))));
  log::printf("update: applying {} (running {})", m->Version, current_);
  if (useInstaller(*m)) return applyInstaller(ctx, *m);
  return applyBinary(ctx, *m);
}

Result<std::string> State::exe(bool resolve) const {
  std::string p = exePath_;
  if (p.empty()) {
    auto r = platform::exePath();
    if (!r) return wendlo::fail(r.error());
    p = *r;
  }
  if (!resolve) return p;
  return platform::resolvePath(p);
}

bool State::installed() const {
  // The installer is a Windows program; elsewhere the program always replaces itself.
  if (platform::osName() != "windows") return false;
  auto p = exe(false);
  if (!p) return false;
  return installedAt(*p, platform::getenv("LOCALAPPDATA"));
}

bool State::packageManaged() const {
  if (platform::osName() == "windows") return false;
  auto p = exe(true);
  return p && packageManagedAt(*p);
}

bool State::useInstaller(const Manifest& m) const {
  return m.Installer && !m.Installer->URL.empty() && installed();
}

std::string State::artifactKey() const {
  return update::artifactKey(platform::osName(), platform::archName(), gui_);
}

Result<std::string> State::download(const Context& ctx, const std::string& url,
                                    const std::string& sha, std::string_view name,
                                    std::int64_t size) {
  // The address is appended to the server's: anything but a path there could name another host
  // ("https://svc" + ".elsewhere.example/x").
  if (!hasPrefix(url, "/")) {
    return wendlo::fail(fail(
        Error(fmt::format("download: artifact URL {} is not a path on the server", quote(url)))));
  }
  auto exePath = exe(true);
  if (!exePath) return wendlo::fail(fail(exePath.error()));
  // Whatever lies under the temporary name is removed, never written through (a planted link
  // would send the download to its target), and the file is made afresh. Made empty first, it
  // tells before the download whether the folder can be written at all.
  const std::string tmp = besideExe(*exePath, kTempName);
  (void)platform::removeFile(tmp);
  if (auto r = writeNew_(tmp, ""); !r) {
    return wendlo::fail(fail(Error::wrapWithMessage(
        fmt::format("update: {}{}", r.error(), cfaHint(r.error())), r.error())));
  }
  // From here on the temporary file goes on every way out but success.
  auto discard = [&](const Error& e) {
    (void)platform::removeFile(tmp);
    return wendlo::fail(fail(e));
  };

  auto client = platform::HttpClient::create({std::chrono::milliseconds(300000)});
  platform::HttpRequest req;
  req.url = server_ + url;
  // The page shows how far the download is; both go back to 0 when it has ended.
  received_->store(0);
  downloadSize_ = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  req.onBody = [received = received_](std::uint64_t n) { received->store(n); };
  auto res = client->send(ctx, req, downloadLimit_);
  received_->store(0);
  downloadSize_ = 0;
  if (!res) return discard(res.error());
  if (res->status != 200) {
    return discard(
        Error(fmt::format("download: HTTP {}", res->status), ErrorKind::HttpStatus, res->status));
  }
  if (res->exceeded) {
    return discard(Error(fmt::format("download: larger than {} MiB", downloadLimit_ >> 20),
                         ErrorKind::Exceeded));
  }
  // Checked before a byte of it reaches the disk.
  auto digest = platform::sha256Hex(res->body);
  if (!digest) return discard(Error::wrap("download", digest.error()));
  if (sha.empty() || !equalFoldASCII(*digest, sha)) {
    return discard(Error("download: sha256 mismatch"));
  }
  // Written anew under the temporary name (the one Cleanup knows), on the disk before it is
  // renamed beside the program (and later over it), so that a power cut cannot leave an empty
  // program behind; the rename reaches the disk too. Two steps rather than one replaceFile, so
  // that tests can make either fail.
  (void)platform::removeFile(tmp);
  if (auto r = writeNew_(tmp, res->body); !r) {
    return discard(Error::wrap("download", r.error()));
  }
  const std::string target = besideExe(*exePath, name);
  (void)platform::removeFile(target);
  if (auto r = rename_(tmp, target); !r) return discard(r.error());
  return target;
}

Result<> State::applyInstaller(const Context& ctx, const Manifest& m) {
  auto setup = download(ctx, m.Installer->URL, m.Installer->SHA256, kSetupName, m.Installer->Size);
  if (!setup) return wendlo::fail(setup.error());
  auto exePath = exe(true);
  if (!exePath) return wendlo::fail(fail(exePath.error()));
  // Both programs of the installation, which the installer replaces.
  auto previous = keepPrevious(*exePath, true);
  if (!previous) {
    (void)platform::removeFile(*setup);
    return wendlo::fail(previous.error());
  }
  std::error_code ec;
  std::string tmpDir = pathString(std::filesystem::temp_directory_path(ec));
  std::vector<std::string> args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                   "/LOG=" + platform::joinPath(tmpDir, kInstallerLog)};
  if (auto r = launch_(*setup, args); !r) {
    (void)platform::removeFile(*setup);
    (void)removeTree(*previous);
    return wendlo::fail(fail(Error::wrap("launch installer", r.error())));
  }
  log::printf("update: installer for {} started", m.Version);
  startWatch(*exePath, *previous, m.Version, true);
  return {};
}

Result<> State::applyBinary(const Context& ctx, const Manifest& m) {
  const std::string key = artifactKey();
  auto it = m.Files.find(key);
  if (it == m.Files.end() || it->second.URL.empty()) {
    return wendlo::fail(fail(Error(fmt::format("no artifact for {}", key))));
  }
  auto bin = download(ctx, it->second.URL, it->second.SHA256, kBinName, it->second.Size);
  if (!bin) return wendlo::fail(bin.error());
  // Whatever fails below, the verified file goes too: a failed update leaves nothing behind.
  auto drop = [&](const Error& e) {
    (void)platform::removeFile(*bin);
    return wendlo::fail(fail(e));
  };
  auto exePath = exe(true);
  if (!exePath) return drop(exePath.error());
  auto previous = keepPrevious(*exePath, false);
  if (!previous) return drop(previous.error());
  auto dropAll = [&, drop](const Error& e) {
    (void)removeTree(*previous);
    return drop(e);
  };
  const std::string old = *exePath + std::string(kOldSuffix);
  auto swapError = [](const Error& e) {
    return Error::wrapWithMessage(fmt::format("swap: {}{}", e, cfaHint(e)), e);
  };

  (void)platform::removeFile(old);
  // The new file must be runnable the way the current one is.
  if (auto r = platform::copyMode(*exePath, *bin); !r) return dropAll(swapError(r.error()));
  if (auto r = rename_(*exePath, old); !r) return dropAll(swapError(r.error()));
  if (auto r = rename_(*bin, *exePath); !r) {
    (void)rename_(old, *exePath);
    return dropAll(swapError(r.error()));
  }

  std::vector<std::string> args = args_;
  args.emplace_back("-relaunch");
  if (auto r = launch_(*exePath, args); !r) {
    (void)rename_(*exePath, *bin);
    (void)rename_(old, *exePath);
    return dropAll(Error::wrap("relaunch", r.error()));
  }
  log::printf("update: {} started from {}", m.Version, *exePath);
  startWatch(*exePath, *previous, m.Version, false);
  return {};
}

// ---- Cleanup ----------------------------------------------------------------------------------

namespace {

// The running executable's resolved path (`exePath` when given); empty when it cannot be found.
std::string resolvedExe(const std::string& exePath) {
  std::string exe = exePath;
  if (exe.empty()) {
    auto p = platform::exePath();
    if (!p) return {};
    exe = *p;
  }
  if (auto r = platform::resolvePath(exe)) exe = *r;
  return exe;
}

// One attempt at the previous executable.
Previous removeOld(const std::string& exe) {
  auto r = platform::removeFile(exe + std::string(kOldSuffix));
  if (r) return Previous::Removed;
  return r.error().is(ErrorKind::NotFound) ? Previous::None : Previous::Held;
}

// One attempt at the downloaded installer and at the kept previous programs (the watch runs from
// them until this version has answered); true when both are gone.
bool removeSetup(const std::string& exe) {
  auto r = platform::removeFile(besideExe(exe, kSetupName));
  const bool setupGone = r || r.error().is(ErrorKind::NotFound);
  // The watch's plan is there while the watch runs: its copies may yet be put back. A plan that
  // outlived any watch (its process ended early) no longer counts.
  const std::string previous = besideExe(exe, kPreviousDir);
  if (auto plan = platform::statPath(platform::joinPath(previous, kWatchPlan))) {
    const auto age = std::chrono::system_clock::now().time_since_epoch() -
                     std::chrono::nanoseconds(plan->mtimeNs);
    if (age < std::chrono::minutes(10)) return false;
  }
  auto d = removeTree(previous);
  return setupGone && (d || d.error().is(ErrorKind::NotFound));
}

}  // namespace

Previous Cleanup(const std::string& exePath) {
  const std::string exe = resolvedExe(exePath);
  if (exe.empty()) return Previous::None;
  for (std::string_view name : {kTempName, kBinName}) {
    (void)platform::removeFile(besideExe(exe, name));
  }
  const bool setupGone = removeSetup(exe);
  const Previous old = removeOld(exe);
  // The installer that started this program may not have ended yet, and Windows keeps a running
  // program's file: it is retried in the background like a held previous executable.
  return old == Previous::None && !setupGone ? Previous::Held : old;
}

bool removePrevious(const Context& ctx, const std::string& exePath,
                    std::chrono::milliseconds wait) {
  const std::string exe = resolvedExe(exePath);
  if (exe.empty()) return false;
  // A running program's file cannot be deleted on Windows, and the process that is ending may
  // hold it for a while yet.
  const auto until = Clock::now() + wait;
  bool oldGone = false, oldRemoved = false, setupGone = false;
  for (;;) {
    if (!setupGone) setupGone = removeSetup(exe);
    if (!oldGone) {
      const Previous old = removeOld(exe);
      oldGone = old != Previous::Held;
      oldRemoved = old == Previous::Removed;
    }
    if (oldGone && setupGone) return oldRemoved;
    if (Clock::now() >= until || !sleepCtx(ctx, 100ms)) return oldRemoved;
  }
}

}  // namespace wendlo::update
