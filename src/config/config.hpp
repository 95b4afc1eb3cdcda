// The configuration file: the Config and Project records, their defaults, where the file lives, and
// how it is read and atomically replaced on disk.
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

#include "util/error.hpp"
#include "util/json.hpp"

namespace wendlo::config {

inline constexpr std::string_view kDefaultServer = "https://wendlo.dev";
inline constexpr std::int64_t kDefaultDashboardPort = 4817;

struct Project {
  std::string Slug;
  std::string RootPath;
  std::string CacheMode = "balanced";
  bool WatchChanges = true;
  bool ServeOffline = false;
  bool SensitiveScan = true;
  bool PHPEnabled = false;
};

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

Result<> fromJSON(const json::Value& v, Project& p);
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
