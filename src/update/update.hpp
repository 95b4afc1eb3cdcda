// The self-updater: the release check, and the download, verification and installation of a newer
// release.
//
// The service publishes a manifest at "/dl/latest.json". Check() fetches and judges it and records
// the outcome in the State; Snapshot() is the copy the status report shows. Apply() checks again,
// downloads the file this build needs next to the running executable, verifies its SHA-256 digest
// and either runs the release's installer (a copy installed in the per-user install location) or
// swaps the executable in place and starts the new one with "-relaunch". Cleanup() removes what an
// update leaves behind; the daemon calls it once at start-up.
//
// A program built with release keys trusts a manifest only when a signature by one of them holds
// over the exact bytes received ("/dl/latest.json.sig"), and never one older than a signed manifest
// it has already accepted: the manifest carries the digests, so the signature covers every file,
// and a replayed old release cannot take the program back to a version with a known hole. Without
// keys the digests come from the same server as the files and guard against damage only.
//
// Thread safety: every member of State may be called from any thread. The lock guards the visible
// fields only and is never held during network or file work, so checks, an apply and snapshots may
// run at the same time; a second Apply() while one runs is refused at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_client.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace wendlo::update {

// Where the manifest lives under the service's base URL, and how much of it is read.
inline constexpr std::string_view kManifestPath = "/dl/latest.json";
inline constexpr std::size_t kManifestLimit = 1 << 20;
// The manifest's signature: the base64 of its DER encoding on one line, about a hundred bytes.
inline constexpr std::string_view kSignaturePath = "/dl/latest.json.sig";
inline constexpr std::size_t kSignatureLimit = 4096;
// Kept beside the configuration: the highest version a signed manifest has named.
inline constexpr std::string_view kAcceptedName = "accepted-release.json";
// A download larger than this is refused rather than held in memory.
inline constexpr std::size_t kDownloadLimit = std::size_t{512} << 20;

// Files an update uses beside the running executable.
inline constexpr std::string_view kTempName = "wendlo-update.tmp";
inline constexpr std::string_view kBinName = "wendlo-update.bin";
inline constexpr std::string_view kSetupName = "wendlo-setup-update.exe";
inline constexpr std::string_view kOldSuffix = ".old";
inline constexpr std::string_view kInstallerLog = "wendlo-update.log";
// While a new release starts: copies of what it replaces (the program; with the installer, the
// installation's programs, WebView2 loader, uninstaller and PHP runtime), and the plan of the watch
// that puts them back when the new version does not come back (the folder goes once it has).
inline constexpr std::string_view kPreviousDir = "wendlo-update-previous";
inline constexpr std::string_view kWatchPlan = "watch.json";
// Left beside the program by a rollback, for the previous version to show once it runs again.
inline constexpr std::string_view kRollbackNote = "wendlo-update.failed";
// The internal subcommand that runs the watch, from the copy of the previous program.
inline constexpr std::string_view kWatchCommand = "update-watch";
// How long a new version has to answer on its dashboard before it is taken back.
inline constexpr std::chrono::seconds kComeBackWait{60};

// One downloadable file of a release.
struct Artifact {
  std::string URL;  // a path on the service, appended to its base URL
  std::string SHA256;
  std::int64_t Size = 0;  // informative only
};
Result<> fromJSON(const json::Value& v, Artifact& out);

// The release manifest.
struct Manifest {
  std::string Version;
  std::int64_t ReleasedAt = 0;
  std::string NotesURL;
  std::string MinSupported;
  std::map<std::string, Artifact> Files;  // by artifact key
  std::optional<Artifact> Installer;
};
Result<> fromJSON(const json::Value& v, Manifest& out);

// The visible part of the state, copied under the lock.
struct Snapshot {
  bool Available = false;
  bool Required = false;
  bool Applying = false;
  std::string Latest;
  std::string NotesURL;
  std::string Err;
  std::chrono::system_clock::time_point CheckedAt{};  // zero before the first check
  // While a release is downloaded: the bytes received and the size the manifest gives (0 when
  // it gives none). Both 0 otherwise.
  std::uint64_t Downloaded = 0;
  std::uint64_t DownloadSize = 0;
};

// Whether `sigFile` (the signature file's contents) holds a signature of `manifest`'s exact bytes
// by one of `keys` (PEM public keys). Errors: "update: manifest signature missing" (an empty file),
// "update: release key unusable: %v" when a key cannot be read and no other verified, "update:
// manifest signature invalid" for anything else.
Result<> verifyManifest(const std::vector<std::string>& keys, std::string_view manifest,
                        std::string_view sigFile);

// The three numbers of a version text ("v1.2.3-rc.1" gives 1, 2, 3); missing or unreadable pieces
// count 0, values beyond the 64-bit range the nearest limit.
struct Version {
  std::int64_t major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
};
Version splitV(std::string_view v);
// True when `latest` is newer than `current`; pre-release and build suffixes never count.
bool semverNewer(std::string_view current, std::string_view latest);

// The manifest key of the program file for this build: "windows-amd64" for the windowed Windows
// build, that key with "-cli" for the console build, "<os>-<arch>" on other systems (whose builds
// are console builds; a Windows file must never replace a program elsewhere).
std::string artifactKey(std::string_view os, std::string_view arch, bool gui);

// The hint appended to swap and file-creation errors that may come from a protected folder: the
// text when `err` means "does not exist" or "permission denied", otherwise empty.
std::string cfaHint(const Error& err);

// Starts a program without waiting for it; the updater uses it for the new executable, the
// installer and the watch. Replaceable for tests.
using Launcher =
    std::function<Result<>(const std::string& program, const std::vector<std::string>& args)>;

struct Options {
  std::string server;   // the service's base URL; a trailing "/" is removed
  std::string current;  // the running version
  bool gui = false;     // the build with the native window
  // The client for the manifest; a 20-second one when absent.
  std::shared_ptr<platform::HttpClient> client;
  // The program's own arguments (after its name), given again to the new executable.
  std::vector<std::string> args;
  // The running executable; the process's own when empty (tests point it elsewhere).
  std::string exePath;
  // The file steps, replaceable for tests that make one of them fail: moving a file over another
  // (platform::renameFile when absent) and writing a new file to the disk (platform::writeNewFile
  // when absent).
  std::function<Result<>(const std::string& from, const std::string& to)> rename;
  std::function<Result<>(const std::string& path, std::string_view data)> writeNew;
  // A download larger than this is refused; tests lower it.
  std::size_t downloadLimit = kDownloadLimit;
  // Starts the new executable, the installer or the watch: a detached process that shares this
  // program's standard output and error, when absent.
  Launcher launch;
  // The release public keys (PEM) the program was built with; none: manifests are not signed.
  std::vector<std::string> releaseKeys;
  // Where the highest accepted version is kept (with release keys only); in memory when empty.
  std::string acceptedPath;
  // The dashboard's port, on which the new version must answer after an update; 0 (a port the
  // system chose for this run only) leaves the new version unwatched.
  std::int64_t dashboardPort = 0;
  // How long the new version has to answer (kComeBackWait when zero); tests shorten it.
  std::chrono::milliseconds comeBackWait{0};
};

class State {
 public:
  explicit State(Options opts);

  // One check of the manifest; ctx bounds it.
  Result<Manifest> Check(const Context& ctx);
  update::Snapshot Snapshot() const;
  // Records a failed check.
  void setErr(const std::string& text);

  // One complete update attempt, bounded by ctx. On success the new release has been started and
  // the caller should stop.
  Result<> Apply(const Context& ctx);

  // Shown as the error (while no newer error replaces it, until the next update attempt): why the
  // last update was taken back, as the rollback left it.
  void noteRollback(const std::string& text);

  const std::string& server() const { return server_; }
  const std::string& current() const { return current_; }
  // True when this program belongs to the system's package manager and never replaces itself.
  bool packageManaged() const;

 private:
  Error fail(const Error& e);
  Result<std::string> exe(bool resolve) const;
  bool installed() const;
  bool useInstaller(const Manifest& m) const;
  std::string artifactKey() const;
  Result<> applyInstaller(const Context& ctx, const Manifest& m);
  Result<> applyBinary(const Context& ctx, const Manifest& m);
  // Copies of what the update replaces, made before anything is replaced; the folder.
  Result<std::string> keepPrevious(const std::string& exe, bool wholeInstallation);
  // Starts the watch of the new version from the copy of this program; failures are logged only.
  void startWatch(const std::string& exe, const std::string& previousDir,
                  const std::string& version, bool wholeInstallation);
  Result<std::string> download(const Context& ctx, const std::string& url, const std::string& sha,
                               std::string_view name, std::int64_t size);
  // With release keys: the manifest's signature holds, and its version is not older than one
  // accepted before (which it becomes when newer). Nothing to check without keys.
  Result<> checkSignature(const Context& ctx, std::string_view manifest);
  Result<> acceptVersion(const std::string& version);
  std::string loadAccepted() const;

  mutable std::mutex mu_;
  bool available_ = false;
  bool required_ = false;
  std::string latest_;
  std::string notesURL_;
  std::chrono::system_clock::time_point checkedAt_{};
  std::string err_;
  std::string rollback_;
  bool applying_ = false;
  // The download's progress; shared with the HTTP client, which may report a moment after a
  // cancelled download has returned.
  std::shared_ptr<std::atomic<std::uint64_t>> received_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> downloadSize_{0};

  std::string server_;
  std::string current_;
  bool gui_ = false;
  std::shared_ptr<platform::HttpClient> client_;
  std::vector<std::string> args_;
  std::string exePath_;
  std::function<Result<>(const std::string&, const std::string&)> rename_;
  std::function<Result<>(const std::string&, std::string_view)> writeNew_;
  std::size_t downloadLimit_;
  Launcher launch_;
  std::vector<std::string> keys_;
  std::string acceptedPath_;
  std::int64_t dashboardPort_ = 0;
  std::chrono::milliseconds comeBackWait_;
  std::mutex acceptedMu_;  // guards accepted_ and its file; no network work under it
  std::string accepted_;
};

// What Cleanup found of the previous executable.
enum class Previous {
  None,     // nothing was left
  Removed,  // it was there and is gone: this start follows an update
  Held,     // it is there but cannot be deleted yet (its process is still ending), or the
            // downloaded installer is (the installer that started this program is ending)
};

// Removes the leftovers of an earlier update beside the executable (the process's own when
// `exePath` is empty), trying the previous executable once, so that start-up never waits on it.
Previous Cleanup(const std::string& exePath = "");

// Retries deleting what Cleanup found held (the previous executable, the downloaded installer, the
// copies an update kept, which stay while the watch of this version still runs), every 100 ms,
// until all are gone, `wait` has passed or ctx ends; true when the previous
// executable was removed. Meant for a background task.
bool removePrevious(const Context& ctx, const std::string& exePath = "",
                    std::chrono::milliseconds wait = std::chrono::seconds(60));

// The update-watch subcommand, run from the copy of the previous program that an update keeps
// (`planPath` is the watch.json beside it): waits for the previous version to stop answering on the
// dashboard's port, then up to the plan's bound for the new version to answer there with its
// version. When it does not, puts the kept copies back and takes away what the update added, leaves
// the reason beside the program (kRollbackNote) and in the update log, and starts the previous
// program again with its own arguments (unless one of the programs could not be put back). Returns
// the exit status.
int Watch(const Context& ctx, const std::string& planPath);

// The reason a rollback left beside the program (the process's own when `exePath` is empty), read
// and removed; empty when there is none.
std::string takeRollbackNote(const std::string& exePath = "");

// True when `exePath` lies in the per-user install location (`localAppData`\Programs\Wendlo),
// compared without regard to case.
bool installedAt(std::string_view exePath, std::string_view localAppData);

// True when the program at `exePath` (its links resolved) belongs to the system's package manager:
// it lies in a "usr/bin" folder, where packages put programs (also inside an unpacked package's
// root). Such a program does not replace itself: the folder belongs to root, and the package
// manager would not know of the new file.
bool packageManagedAt(std::string_view exePath);
inline constexpr std::string_view kPackageManagedError =
    "installed by the system's package manager \u2014 update it with apt";

}  // namespace wendlo::update
