#include "config/config.hpp"

#include <filesystem>

#include "platform/base/os_error.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/fs/fs.hpp"
#include "platform/system/env.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace wendlo::config {
namespace fs = std::filesystem;

// The braced list is evaluated in full before the loop starts, so later members are read even when
// an earlier one failed. The first error in list order is returned, and the record may then be
// partly filled; Load drops it.
Result<> fromJSON(const json::Value& v, Config& c) {
  for (auto r :
       {json::get(v, "server", c.Server), json::get(v, "device_token", c.DeviceToken),
        json::get(v, "project", c.project), json::get(v, "dashboard_port", c.DashboardPort),
        json::get(v, "php_bin", c.PHPBin), json::get(v, "paired", c.Paired)}) {
    if (!r) return r;
  }
  return {};
}

Config Defaults() {
  return Config{};
}

std::string DefaultPath() {
  if (auto appdata = platform::getenv("APPDATA"); !appdata.empty()) {
    return pathString(fsPath(appdata) / "Wendlo" / "config.json");
  }
  if (auto xdg = platform::getenv("XDG_CONFIG_HOME"); !xdg.empty()) {
    return pathString(fsPath(xdg) / "wendlo" / "config.json");
  }
  if (auto home = platform::homeDir()) {
    return pathString(fsPath(*home) / ".config" / "wendlo" / "config.json");
  }
  return "config.json";
}

// A bare "config.json" has no parent folder, so the current one is given as ".".
std::string ConfigDir() {
  std::string dir = pathString(fsPath(DefaultPath()).parent_path());
  return dir.empty() ? "." : dir;
}

namespace {

// The path with every link of its existing part resolved, the rest as written; empty when it
// cannot be made absolute.
fs::path settled(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fsPath(p), ec);
  if (ec) return {};
  fs::path c = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : c);
}

// True when `inner` is `outer` or lies below it.
bool contains(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> RootWarnings(const std::string& root, const std::string& configPath) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  fs::path r = settled(root);
  if (r.empty()) return out;
  if (auto home = platform::homeDir(); home && !home->empty() && settled(*home) == r) {
    out.emplace_back(
        "this is your home folder: everything in it (documents, downloads, settings of other "
        "programs) becomes public");
  }
  if (r == r.root_path()) {
    out.emplace_back("this is the root of a drive: every file on it becomes public");
  }
  std::vector<fs::path> dirs{settled(ConfigDir())};
  if (!configPath.empty()) dirs.push_back(settled(pathString(fsPath(configPath).parent_path())));
  for (const auto& d : dirs) {
    if (!d.empty() && contains(r, d)) {
      out.push_back(fmt::format(
          "this folder holds the program's own settings ({}): they are never served, but keep "
          "other private files out of it",
          pathString(d)));
      break;
    }
  }
  return out;
}

// The match is exact: "High" becomes "live". A bad value does not fall back to the "balanced" that
// a new Project starts with.
std::string normalizeCacheMode(const std::string& mode) {
  if (mode == "live" || mode == "balanced" || mode == "high") return mode;
  return "live";
}

bool knownCacheMode(std::string_view mode) {
  return mode == "live" || mode == "balanced" || mode == "high";
}

Result<> checkPort(std::int64_t port) {
  if (port < 1 || port > 65535) {
    return fail(Error(fmt::format("{} is not a port: use a number from 1 to 65535", port),
                      ErrorKind::Invalid));
  }
  return {};
}

Result<> checkServerURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return fail(
        Error(fmt::format("invalid server address \"{}\": {}", url, why), ErrorKind::Invalid));
  };
  std::string_view rest = url;
  auto scheme = rest.find("://");
  if (scheme == std::string_view::npos) return bad("it must start with http:// or https://");
  std::string lower;
  for (char ch : rest.substr(0, scheme)) {
    lower.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
  }
  if (lower != "http" && lower != "https") return bad("only http:// and https:// are supported");
  rest.remove_prefix(scheme + 3);
  for (unsigned char ch : rest) {
    if (ch <= 0x20 || ch == 0x7f || ch == '\\' || ch == '"' || ch == '<' || ch == '>') {
      return bad("it contains a blank or a character a URL cannot hold");
    }
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return bad("it must not contain a user name");
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("the IPv6 address is not closed by \"]\"");
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return bad("the port is malformed");
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return bad("the port is missing after \":\"");
  }
  if (host.empty() || host == "[]") return bad("the host name is missing");
  if (!port.empty()) {
    std::int64_t n = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9' || n > 65535)
        return bad("the port must be a number from 1 to 65535");
      n = n * 10 + (ch - '0');
    }
    if (n < 1 || n > 65535) return bad("the port must be a number from 1 to 65535");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return bad("it must not carry a query or a fragment");
  }
  return {};
}

namespace {

std::string keyDirFor(const std::string& path) {
  std::string dir = pathString(fsPath(path).parent_path());
  return dir.empty() ? "." : dir;
}

}  // namespace

Result<Config> Load(const std::string& path) {
  Config c = Defaults();
  c.path = path;
  auto data = platform::readSmallFile(path);
  if (!data) {
    if (data.error().is(ErrorKind::NotFound)) return c;
    return fail(Error::wrap("read config", data.error()));
  }
  auto doc = json::parse(*data);
  if (!doc) return fail(Error::wrap(fmt::format("parse config {}", path), doc.error()));
  if (!doc->is_object() && !doc->is_null()) {
    return fail(
        Error::wrap(fmt::format("parse config {}", path), json::typeError(*doc, "", "config")));
  }
  if (auto r = fromJSON(*doc, c); !r) {
    return fail(Error::wrap(fmt::format("parse config {}", path), r.error()));
  }
  c.path = path;
  if (c.Server.empty()) c.Server = std::string(kDefaultServer);
  if (c.DashboardPort == 0) c.DashboardPort = kDefaultDashboardPort;
  if (auto r = checkPort(c.DashboardPort); !r) {
    return fail(Error::wrap(fmt::format("parse config {}: dashboard_port", path), r.error()));
  }
  if (platform::isProtectedSecret(c.DeviceToken)) {
    auto plain = platform::unprotectSecret(c.DeviceToken, keyDirFor(path));
    if (plain) {
      c.DeviceToken = *plain;
    } else {
      // Never take a value we cannot read back as a token.
      c.DeviceToken.clear();
      c.tokenUnreadable = true;
    }
  }
  return c;
}

Result<std::string> encode(const Config& c, const std::string& path) {
  std::string token;
  if (!c.DeviceToken.empty()) {
    // When protection fails the save is given up, so the token is not written in plain text
    // instead.
    auto p = platform::protectSecret(c.DeviceToken, keyDirFor(path));
    if (!p) return fail(Error::wrap("marshal config", p.error()));
    token = *p;
  }
  json::Ordered doc = json::Ordered::object();
  doc["server"] = json::sanitizeUTF8(c.Server);
  doc["device_token"] = token;
  doc["project"] = toJSON(c.project);
  doc["dashboard_port"] = c.DashboardPort;
  if (!c.PHPBin.empty()) doc["php_bin"] = json::sanitizeUTF8(c.PHPBin);
  doc["paired"] = c.Paired;
  return json::encode(doc, 2);
}

namespace {

// Creates missing parents first: with only /home/u present, /home/u/.config/wendlo takes two
// steps. The recursion ends at an existing folder or an empty path.
Result<> makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto r = makeDirs(dir.parent_path()); !r) return r;
  if (!fs::create_directory(dir, ec) && ec) {
    // Someone else may have created the folder since the check above; that counts as success.
    if (fs::is_directory(dir)) return {};
    return fail(platform::osError("mkdir " + pathString(dir), ec));
  }
  // Only folders created here are narrowed to their owner; existing ones keep their permissions,
  // and a failure to narrow is ignored.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

}  // namespace

Result<> Config::SaveTo(const std::string& target) {
  auto bytes = encode(*this, target);
  if (!bytes) return fail(bytes.error());
  fs::path p = fsPath(target);
  if (auto r = makeDirs(p.parent_path()); !r) {
    return fail(Error::wrap("create config dir", r.error()));
  }
  // The token is in the file: no one but its owner may read it, not even while it is written.
  if (auto r = platform::replaceFile(target, *bytes,
                                     {.mode = 0600,
                                      .tempPath = target + ".tmp",
                                      .writeStep = "write config tmp",
                                      .renameStep = "rename config"});
      !r) {
    return fail(r.error());
  }
  // Changed only once the file is in place, so after a failed save the record still points at its
  // former file.
  path = target;
  return {};
}

Result<> Config::Save() {
  if (path.empty()) return fail(Error("config: no path set"));
  return SaveTo(path);
}

}  // namespace wendlo::config
