// The configuration file: the Config and Project records, their defaults, where the file lives, and
// how it is read and atomically replaced on disk; the list of the project's settings with their
// JSON form, which the dashboard and the service's calls share (header-only, so that sharing it
// links nothing).
//
// Config is a plain value. The one record of the process is owned by a Store, which serialises
// every read and change behind its lock: readers take consistent copies, writers change the record
// and save it while holding the lock, so a save always writes one consistent record even when the
// dashboard, the tray and the tunnel supervisor act at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace wendlo::config {

inline constexpr std::string_view kDefaultServer = "https://wendlo.dev";
inline constexpr std::int64_t kDefaultDashboardPort = 4817;

// The served project's settings. The functions below are the one list of them with their JSON
// keys, in the order every document writes them: the configuration file, the dashboard's project
// view, settings change and pairing request, and the registration with the service all go
// through it, so a setting is added in one place.
struct Project {
  std::string Slug;
  std::string RootPath;
  std::string CacheMode = "balanced";
  bool WatchChanges = true;
  bool ServeOffline = false;
  bool SensitiveScan = true;
  bool PHPEnabled = false;
};

// Calls f(key, p.Setting...) for each setting the service keeps of the project (it acts on them
// or stores them), across one or more records that have members of these names: a Project, a
// request holding them as optionals, or several at once to copy between them.
template <class F, class... P>
void forEachServiceSetting(F&& f, P&... p) {
  f("cache_mode", p.CacheMode...);
  f("watch_changes", p.WatchChanges...);
  f("serve_offline", p.ServeOffline...);
  f("sensitive_scan", p.SensitiveScan...);
  f("php_enabled", p.PHPEnabled...);
}
// The same for what a settings change may carry: the folder, then the service's settings.
template <class F, class... P>
void forEachChangeableSetting(F&& f, P&... p) {
  f("root_path", p.RootPath...);
  forEachServiceSetting(f, p...);
}
// The same for every setting: the project's name, then what a settings change may carry.
template <class F, class... P>
void forEachSetting(F&& f, P&... p) {
  f("slug", p.Slug...);
  forEachChangeableSetting(f, p...);
}

// Reads every setting present in `v` over `p` (absent or null keys leave the member as it was).
template <class P>
Result<> readSettings(const json::Value& v, P& p) {
  Result<> r;
  forEachSetting(
      [&](std::string_view key, auto& member) {
        if (r) r = json::get(v, key, member);
      },
      p);
  return r;
}
inline Result<> fromJSON(const json::Value& v, Project& p) {
  return readSettings(v, p);
}
// All seven settings, in order.
inline json::Ordered toJSON(const Project& p) {
  json::Ordered o = json::Ordered::object();
  forEachSetting(
      [&](std::string_view key, const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
          o[std::string(key)] = json::sanitizeUTF8(value);
        } else {
          o[std::string(key)] = value;
        }
      },
      p);
  return o;
}

struct Config {
  std::string Server = std::string(kDefaultServer);
  std::string DeviceToken;
  Project project;
  std::int64_t DashboardPort = kDefaultDashboardPort;
  std::string PHPBin;
  bool Paired = false;

  // Set by Load when the file held a protected token that could not be turned back (another user or
  // machine): the token is then empty. Never written.
  bool tokenUnreadable = false;

  // "Paired" everywhere: Paired set and a token present.
  bool isPaired() const { return Paired && !DeviceToken.empty(); }

  // On failure the file on disk is left as it was.
  Result<> SaveTo(const std::string& path);
  // "config: no path set" when the record has no path.
  Result<> Save();
  const std::string& Path() const { return path; }

  std::string path;  // where the record was loaded from or last saved to
};

Config Defaults();

Result<> fromJSON(const json::Value& v, Config& c);

// APPDATA/Wendlo/config.json, else XDG_CONFIG_HOME/wendlo/config.json, else
// ~/.config/wendlo/config.json, else "config.json".
std::string DefaultPath();
// The folder of DefaultPath().
std::string ConfigDir();

// A missing file gives the defaults; other read errors "read config: %w"; bad JSON
// "parse config %s: %w".
Result<Config> Load(const std::string& path);

// The encoded file contents (token protected with the key beside `path`).
Result<std::string> encode(const Config& c, const std::string& path);

// What the user should know before publishing `root`, one sentence each (empty when nothing):
// the folder is a home folder, the root of a drive, or holds the program's configuration folder
// (ConfigDir(), and the folder of `configPath` when given). Publishing goes ahead all the same;
// the program's own files and the usual credential files are never served.
std::vector<std::string> RootWarnings(const std::string& root, const std::string& configPath = {});

// "live", "balanced" and "high" pass; anything else becomes "live".
std::string normalizeCacheMode(const std::string& mode);

// The process's one record, shared by reference among threads.
class Store {
 public:
  explicit Store(Config c) : c_(std::move(c)) {}

  Config get() const {
    std::lock_guard lock(m_);
    return c_;
  }
  // Changes the record in memory only.
  void modify(const std::function<void(Config&)>& f) {
    std::lock_guard lock(m_);
    f(c_);
  }
  // Changes the record and saves it under the same lock. On a failed save the change stays in
  // memory and the file keeps its old contents.
  Result<> update(const std::function<void(Config&)>& f) {
    std::lock_guard lock(m_);
    f(c_);
    return c_.Save();
  }
  Result<> save() {
    std::lock_guard lock(m_);
    return c_.Save();
  }

 private:
  mutable std::mutex m_;
  Config c_;
};

}  // namespace wendlo::config
