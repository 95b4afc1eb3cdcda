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

#include "platform/http_client.hpp"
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

// Starts a program without waiting for it; the updater uses it for the new executable and the
// installer. Replaceable for tests.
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
  // Starts the new executable or the installer: a detached process that shares this program's
  // standard output and error, when absent.
  Launcher launch;
  // The release public keys (PEM) the program was built with; none: manifests are not signed.
  std::vector<std::string> releaseKeys;
  // Where the highest accepted version is kept (with release keys only); in memory when empty.
  std::string acceptedPath;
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

// Retries deleting what Cleanup found held (the previous executable, the downloaded installer),
// every 100 ms, until both are gone, `wait` has passed or ctx ends; true when the previous
// executable was removed. Meant for a background task.
bool removePrevious(const Context& ctx, const std::string& exePath = "",
                    std::chrono::milliseconds wait = std::chrono::seconds(60));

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
