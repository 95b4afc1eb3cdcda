#include "dashboard/dashboard.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/crypto/sha256.hpp"
#include "platform/net/peer.hpp"
#include "util/asio.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace wendlo::embedded {
extern const unsigned char dashboard_page[];
extern const std::size_t dashboard_page_size;
}  // namespace wendlo::embedded

namespace wendlo::dashboard {

json::Ordered toJSON(const StatusReport& s) {
  json::Ordered o;
  auto optional = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  o["paired"] = s.Paired;
  o["online"] = s.Online;
  optional("last_heartbeat", s.LastHeartbeat);
  o["pending_requests"] = s.Pending;
  o["server"] = s.Server;
  optional("public_url", s.PublicURL);
  if (s.Project) o["project"] = toJSON(*s.Project);
  o["dashboard_port"] = s.DashboardPort;
  if (s.DashboardListenPort != 0) o["dashboard_listen_port"] = s.DashboardListenPort;
  o["autostart"] = s.Autostart;
  optional("autostart_info", s.AutostartInfo);
  o["version"] = s.Version;
  optional("php_bin", s.PHPBin);
  optional("php_version", s.PHPVersion);
  o["php_running"] = s.PHPRunning;
  optional("php_addr", s.PHPAddr);
  optional("php_note", s.PHPNote);
  optional("php_error", s.PHPError);
  o["update_available"] = s.UpdateAvail;
  o["update_required"] = s.UpdateRequired;
  optional("update_latest", s.UpdateLatest);
  optional("update_notes", s.UpdateNotes);
  optional("update_checked", s.UpdateChecked);
  optional("update_error", s.UpdateError);
  o["update_applying"] = s.UpdateApplying;
  if (s.UpdateManaged) o["update_managed"] = true;
  if (s.UpdateDownloaded > 0) {
    o["update_downloaded"] = s.UpdateDownloaded;
    if (s.UpdateSize > 0) o["update_total"] = s.UpdateSize;
  }
  o["link_error"] = s.LinkError;
  o["link_error_since"] = s.LinkErrorSince;
  o["link_retry_at"] = s.LinkRetryAt;
  o["link_refused"] = s.LinkRefused;
  o["link_back_at"] = s.LinkBackAt;
  return o;
}

json::Ordered toJSON(const RequestsPage& p) {
  json::Ordered o;
  o["last"] = p.Last;
  json::Ordered list = json::Ordered::array();
  for (const auto& r : p.Requests) {
    json::Ordered v;
    v["seq"] = r.Seq;
    v["time"] = r.Time;
    v["method"] = r.Method;
    v["path"] = r.Path;
    v["query"] = r.Query;
    v["status"] = r.Status;
    v["bytes"] = r.Bytes;
    v["duration_us"] = r.DurationUs;
    v["responder"] = r.Responder;
    list.push_back(std::move(v));
  }
  o["requests"] = std::move(list);
  return o;
}

namespace {

// The "since" of a query string: absent is 0; anything but decimal digits is an error.
std::optional<std::uint64_t> sinceParam(std::string_view query) {
  std::uint64_t since = 0;
  for (auto part : split(query, '&')) {
    if (!part.starts_with("since=")) continue;
    auto digits = part.substr(6);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), since);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
  }
  return since;
}

// Reads an optional member: absent and null leave `out` empty; a wrong type is an error.
template <class T>
Result<> getOptional(const json::Value& o, std::string_view key, std::optional<T>& out) {
  const json::Value* v = json::find(o, key);
  if (!v || v->is_null()) return {};
  T x{};
  if (auto r = json::decodeValue(*v, key, x); !r) return r;
  out = std::move(x);
  return {};
}

// Decodes the first JSON value of a request body into a record; what follows it is ignored.
template <class T>
Result<> decodeBody(const std::string& body, T& out) {
  auto v = json::parseFirst(body);
  if (!v) return fail(v.error());
  return json::decodeValue(*v, "", out);
}

struct EmailBody {
  std::string email;
};
Result<> fromJSON(const json::Value& v, EmailBody& b) {
  return json::get(v, "email", b.email);
}
struct BrowseBody {
  std::string start_dir;
};
Result<> fromJSON(const json::Value& v, BrowseBody& b) {
  return json::get(v, "start_dir", b.start_dir);
}
struct AutostartBody {
  bool on = false;
};
Result<> fromJSON(const json::Value& v, AutostartBody& b) {
  return json::get(v, "on", b.on);
}

httpd::Response okReply() {
  httpd::Response w;
  writeJSON(w, 200, json::Value{{"ok", true}});
  return w;
}
// Values the request gave that were refused are the caller's to mend; anything else is ours or
// the service's.
int failureStatus(const Error& e) {
  return e.is(ErrorKind::Invalid) ? 400 : 502;
}
httpd::Response errReply(int status, std::string_view message) {
  httpd::Response w;
  writeErr(w, status, message);
  return w;
}
// An operation's outcome: 200 {"ok":true} or 502 with its error text.
// "warnings": what the user should know about the folder just chosen; absent when nothing.
httpd::Response outcome(const Result<>& r) {
  return r ? okReply() : errReply(failureStatus(r.error()), r.error().message());
}
// The answer to a change that succeeded, with what the user should know about the folder.
void addWarnings(json::Value& reply, const Deps& d, const std::string& rootPath) {
  if (!d.FolderWarnings) return;
  auto list = d.FolderWarnings(rootPath);
  if (!list.empty()) reply["warnings"] = list;
}

// The page's script and style sheet, as the policy names them: "sha256-" and the base64 digest of
// the text between the tags.
std::string inlineHash(std::string_view page, std::string_view open, std::string_view close) {
  auto from = page.find(open);
  auto to = from == std::string_view::npos ? from : page.find(close, from + open.size());
  if (to == std::string_view::npos) return {};
  auto hex = platform::sha256Hex(page.substr(from + open.size(), to - from - open.size()));
  if (!hex) return {};
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex->size(); i += 2) {
    raw.push_back(static_cast<char>(hexValue((*hex)[i]) * 16 + hexValue((*hex)[i + 1])));
  }
  return "'sha256-" + base64::encode(raw) + "'";
}

std::string_view pageBytes() {
  return {reinterpret_cast<const char*>(embedded::dashboard_page), embedded::dashboard_page_size};
}

// The page may run only its own script and style sheet, load the fonts it uses, talk to this
// server, and be shown in no frame.
const std::string& pagePolicy() {
  static const std::string policy = fmt::format(
      "default-src 'none'; script-src {}; style-src {} https://fonts.googleapis.com; "
      "font-src https://fonts.gstatic.com; img-src data:; connect-src 'self'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'",
      inlineHash(pageBytes(), "<script>", "</script>"),
      inlineHash(pageBytes(), "<style>", "</style>"));
  return policy;
}

// Every answer refuses to be framed, so no other site can lay it under a decoy and steer clicks.
httpd::Response unframeable(httpd::Response w) {
  bool hasPolicy = false;
  for (const auto& [k, v] : w.headers) hasPolicy |= equalFoldASCII(k, "Content-Security-Policy");
  if (!hasPolicy) w.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  w.headers.emplace_back("X-Frame-Options", "DENY");
  return w;
}

// A service worker on the dashboard's origin could answer in the dashboard's place, and the page
// never registers one: whatever was registered gets this in its update check, which takes its
// place and removes itself.
constexpr std::string_view kRetiringWorker =
    "self.addEventListener('install', () => self.skipWaiting());\n"
    "self.addEventListener('activate', (e) => e.waitUntil(self.registration.unregister()\n"
    "  .then(() => self.clients.matchAll({type: 'window'}))\n"
    "  .then((cs) => cs.forEach((c) => c.navigate(c.url)))));\n";

using Action = std::function<httpd::Response(const httpd::Request&)>;
struct Route {
  std::string method;
  std::string path;
  Action run;
};

// A route whose callback takes no body: 503 when absent, else its outcome.
template <class F>
Action simple(const F& cb, std::string_view unavailable) {
  return [cb, msg = std::string(unavailable)](const httpd::Request&) {
    if (!cb) return errReply(503, msg);
    return outcome(cb());
  };
}

std::vector<Route> routes(const Deps& d) {
  std::vector<Route> t;
  t.push_back({"GET", "/", [](const httpd::Request&) {
                 httpd::Response w;
                 w.status = 200;
                 w.headers = {{"Content-Type", "text/html; charset=utf-8"},
                              {"Cache-Control", "no-store"},
                              {"Content-Security-Policy", pagePolicy()},
                              // No page that opened this one keeps a hold on it, and no link
                              // out names the dashboard's address.
                              {"Cross-Origin-Opener-Policy", "same-origin"},
                              {"Referrer-Policy", "no-referrer"},
                              // Also drops any service worker registered here meanwhile.
                              {"Clear-Site-Data", "\"storage\""}};
                 w.body = std::string(pageBytes());
                 return w;
               }});
  t.push_back({"GET", "/local/status", [cb = d.Status](const httpd::Request&) {
                 httpd::Response w;
                 writeJSON(w, 200, toJSON(cb ? cb() : StatusReport{}));
                 return w;
               }});
  t.push_back({"POST", "/local/purge", [cb = d.Invalidate](const httpd::Request&) {
                 if (!cb) return errReply(503, "tunnel not running");
                 return outcome(cb({"*"}));
               }});
  t.push_back({"POST", "/local/resync", simple(d.Resync, "tunnel not running")});
  t.push_back({"POST", "/local/retry", simple(d.Retry, "daemon is not paired")});
  t.push_back({"POST", "/local/pair/start", [cb = d.PairStart](const httpd::Request& r) {
                 if (!cb) return errReply(503, "pairing unavailable");
                 EmailBody b;
                 if (!decodeBody(r.body, b) || b.email.empty()) {
                   return errReply(400, "email required");
                 }
                 return outcome(cb(b.email));
               }});
  t.push_back({"POST", "/local/pair/finish", [d](const httpd::Request& r) {
                 if (!d.PairFinish) return errReply(503, "pairing unavailable");
                 PairRequest req;
                 if (!decodeBody(r.body, req)) return errReply(400, "invalid body");
                 auto done = d.PairFinish(req);
                 if (!done) return outcome(done);
                 json::Value reply{{"ok", true}};
                 addWarnings(reply, d, req.RootPath);
                 httpd::Response w;
                 writeJSON(w, 200, reply);
                 return w;
               }});
  t.push_back({"PATCH", "/local/config", [d](const httpd::Request& r) {
                 if (!d.UpdateConfig) return errReply(503, "config unavailable");
                 ConfigRequest req;
                 if (!decodeBody(r.body, req)) return errReply(400, "invalid body");
                 auto restart = d.UpdateConfig(req);
                 if (!restart) {
                   return errReply(failureStatus(restart.error()), restart.error().message());
                 }
                 json::Value reply{{"ok", true}, {"restart_required", *restart}};
                 if (req.RootPath) addWarnings(reply, d, *req.RootPath);
                 httpd::Response w;
                 writeJSON(w, 200, reply);
                 return w;
               }});
  t.push_back({"POST", "/local/unpair", simple(d.Unpair, "unpair unavailable")});
  t.push_back({"POST", "/local/browse", [cb = d.Browse](const httpd::Request& r) {
                 if (!cb) return errReply(503, "folder picker unavailable");
                 BrowseBody b;
                 (void)decodeBody(r.body, b);  // a bad body starts the picker at its default
                 auto path = cb(b.start_dir);
                 if (!path) return errReply(502, path.error().message());
                 httpd::Response w;
                 writeJSON(w, 200, json::Value{{"ok", true}, {"path", *path}});
                 return w;
               }});
  t.push_back({"POST", "/local/update/check", simple(d.CheckUpdate, "update check unavailable")});
  t.push_back({"POST", "/local/update/apply", simple(d.ApplyUpdate, "update unavailable")});
  t.push_back({"GET", "/local/requests", [cb = d.Requests](const httpd::Request& r) {
                 if (!cb) return errReply(503, "request log unavailable");
                 auto since = sinceParam(r.query());
                 if (!since) return errReply(400, "invalid since");
                 httpd::Response w;
                 writeJSON(w, 200, toJSON(cb(*since)));
                 return w;
               }});
  t.push_back({"GET", "/local/log", [cb = d.Log](const httpd::Request&) {
                 if (!cb) return errReply(503, "log unavailable");
                 httpd::Response w;
                 writeJSON(w, 200, json::Value{{"ok", true}, {"lines", cb()}});
                 return w;
               }});
  t.push_back({"POST", "/local/autostart", [cb = d.Autostart](const httpd::Request& r) {
                 if (!cb) return errReply(503, "autostart unavailable");
                 AutostartBody b;
                 if (!decodeBody(r.body, b)) return errReply(400, "invalid body");
                 return outcome(cb(b.on));
               }});
  return t;
}

httpd::Response plain(int status, std::string body) {
  httpd::Response w = httpd::Response::text(status, std::move(body));
  w.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return w;
}

bool hostIs(std::string_view value, std::uint16_t port, bool localhost) {
  std::string suffix = fmt::format(":{}", port);
  if (!hasSuffix(value, suffix)) return false;
  value.remove_suffix(suffix.size());
  return value == "127.0.0.1" || (localhost && equalFoldASCII(value, "localhost"));
}

// Where a request is addressed, for the guard with an origin name.
enum class HostKind {
  Own,       // "<name>.localhost:<port>"
  Loopback,  // 127.0.0.1, localhost or [::1] with the port
  Named,     // another "*.localhost" name with the port (an old address of the dashboard)
  Foreign,   // anything else: another site's name, maybe resolved to 127.0.0.1 (DNS rebinding)
};

HostKind hostKind(std::string_view value, std::uint16_t port, std::string_view name) {
  std::string suffix = fmt::format(":{}", port);
  if (!hasSuffix(value, suffix)) return HostKind::Foreign;
  value.remove_suffix(suffix.size());
  if (value == "127.0.0.1" || value == "[::1]" || equalFoldASCII(value, "localhost")) {
    return HostKind::Loopback;
  }
  constexpr std::string_view kLocal = ".localhost";
  if (value.size() <= kLocal.size() ||
      !equalFoldASCII(value.substr(value.size() - kLocal.size()), kLocal)) {
    return HostKind::Foreign;
  }
  std::string_view label = value.substr(0, value.size() - kLocal.size());
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return HostKind::Foreign;
  }
  return equalFoldASCII(label, name) ? HostKind::Own : HostKind::Named;
}

// A request sent by a browser: it carries an Origin or the fetch metadata that browsers add to
// every request for a loopback address, or (an older browser's load of a page) asks for HTML by
// name. Command-line tools and scripts send none of these.
bool fromBrowser(const httpd::Request& r) {
  if (!r.header("Origin").empty()) return true;
  if (asciiLower(r.header("Accept")).find("text/html") != std::string::npos) return true;
  constexpr std::string_view kFetch = "Sec-Fetch-";
  for (const auto& [k, v] : r.headers) {
    if (k.size() > kFetch.size() &&
        equalFoldASCII(std::string_view(k).substr(0, kFetch.size()), kFetch)) {
      return true;
    }
  }
  return false;
}

// A browser's top-level load of a page: GET or HEAD, no Origin, and the fetch metadata (where the
// browser sends it) saying it is a navigation of a whole tab or window, not of a frame.
bool topLevelLoad(const httpd::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  if (!r.header("Origin").empty()) return false;
  std::string_view mode = r.header("Sec-Fetch-Mode"), dest = r.header("Sec-Fetch-Dest");
  return (mode.empty() || equalFoldASCII(mode, "navigate")) &&
         (dest.empty() || equalFoldASCII(dest, "document"));
}

// The way to the same page at the dashboard's own address. Never stored: the address changes with
// every start.
httpd::Response redirectToOwn(const httpd::Request& r, std::uint16_t port, std::string_view name) {
  std::string url = originURL(name, port);
  if (hasPrefix(r.target, "/") && !hasPrefix(r.target, "//")) {
    url.pop_back();
    url += r.target;
  }
  httpd::Response w = httpd::Response::text(302, "the dashboard is at its own address\n");
  w.headers.emplace_back("Location", url);
  w.headers.emplace_back("Cache-Control", "no-store");
  w.headers.emplace_back("Referrer-Policy", "no-referrer");
  w.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return w;
}

}  // namespace

Result<> fromJSON(const json::Value& v, ConfigRequest& r) {
  Result<> read;
  config::forEachChangeableSetting(
      [&](std::string_view key, auto& field) {
        if (read) read = getOptional(v, key, field);
      },
      r);
  if (!read) return read;
  if (auto e = getOptional(v, "php_bin", r.PHPBin); !e) return e;
  if (auto e = getOptional(v, "server", r.Server); !e) return e;
  return getOptional(v, "dashboard_port", r.DashboardPort);
}

Result<> fromJSON(const json::Value& v, PairRequest& r) {
  if (auto e = json::get(v, "email", r.Email); !e) return e;
  if (auto e = json::get(v, "code", r.Code); !e) return e;
  return config::readSettings(v, r);
}

void writeJSON(httpd::Response& w, int status, const json::Ordered& value) {
  w.status = status;
  w.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  w.body = json::encode(value) + "\n";
  w.contentLength.reset();
}

void writeJSON(httpd::Response& w, int status, const json::Value& value) {
  w.status = status;
  w.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  w.body = json::encode(value) + "\n";
  w.contentLength.reset();
}

void writeErr(httpd::Response& w, int status, std::string_view message) {
  // A plain (sorted) object: "error" comes before "ok".
  writeJSON(w, status, json::Value{{"ok", false}, {"error", std::string(message)}});
}

httpd::Handler Handler(const Deps& deps) {
  auto table = std::make_shared<const std::vector<Route>>(routes(deps));
  auto route = [table](const httpd::Request& r) {
    if (equalFoldASCII(r.header("Service-Worker"), "script")) {
      httpd::Response w;
      w.headers = {{"Content-Type", "text/javascript; charset=utf-8"},
                   {"Cache-Control", "no-store"}};
      w.body = std::string(kRetiringWorker);
      return w;
    }
    const std::string path(r.path());
    const std::string method = r.method == "HEAD" ? "GET" : r.method;
    std::vector<std::string> allowed;
    for (const auto& route : *table) {
      if (route.path != path) continue;
      if (route.method == method) return route.run(r);
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.emplace_back("HEAD");
    }
    if (allowed.empty()) return plain(404, "404 page not found\n");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    httpd::Response w = plain(405, "Method Not Allowed\n");
    w.headers.emplace_back("Allow", allow);
    return w;
  };
  return [route](const httpd::Request& r) { return unframeable(route(r)); };
}

Peer socketOwner(std::string_view remoteAddr, std::uint16_t port) {
  switch (platform::loopbackPeerUser(remoteAddr, port)) {
    case platform::PeerUser::Same:
      return Peer::SameUser;
    case platform::PeerUser::Other:
      return Peer::OtherUser;
    case platform::PeerUser::Unreadable:
      return Peer::Unreadable;
    case platform::PeerUser::Unknown:
      break;
  }
  return Peer::Unknown;
}

namespace {

// What a refusal by the peer check says, case by case.
std::string_view refusalReason(Peer who) {
  switch (who) {
    case Peer::OtherUser:
      return "the connection is not from this user account";
    case Peer::Unreadable:
      return "the connecting program's account cannot be checked (it runs as administrator or "
             "under another account)";
    default:
      return "the connecting program could not be identified";
  }
}

}  // namespace

std::string newOriginName() {
  std::random_device rd;
  std::string name;
  for (int i = 0; i < 4; ++i) name += fmt::format("{:08x}", rd());
  return name;
}

std::string originURL(std::string_view name, std::uint16_t port) {
  return fmt::format("http://{}.localhost:{}/", name, port);
}

std::optional<httpd::Response> screen(const httpd::Request& r, std::uint16_t port, bool localhost,
                                      std::string_view name) {
  auto refuse = [](std::string_view why) { return unframeable(errReply(403, why)); };
  std::string_view origin = r.header("Origin");
  if (!name.empty()) {
    const HostKind kind = hostKind(r.header("Host"), port, name);
    if (kind == HostKind::Foreign) return refuse("forbidden: unknown host");
    if (kind != HostKind::Own) {
      if (!fromBrowser(r)) {
        // Tools keep their addresses; the dashboard's old names are for browsers only.
        if (kind == HostKind::Loopback && hostIs(r.header("Host"), port, localhost)) {
          return std::nullopt;
        }
        return refuse("forbidden: unknown host");
      }
      // Whatever was registered on this origin learns nothing from its update check but a
      // worker that removes itself.
      if (r.method == "GET" && equalFoldASCII(r.header("Service-Worker"), "script")) {
        return std::nullopt;
      }
      // A page at this address may be anybody's (something that held the port while the daemon
      // was down may have left a worker here): it is told nothing and can do nothing. The tab
      // itself is sent to the dashboard's own address.
      if (topLevelLoad(r)) return unframeable(redirectToOwn(r, port, name));
      return refuse("forbidden: web pages reach the dashboard only at its own address");
    }
    if (origin.empty()) return std::nullopt;
    if (!equalFoldASCII(origin, fmt::format("http://{}.localhost:{}", name, port))) {
      return refuse("forbidden: cross-origin request");
    }
  } else {
    // A page elsewhere can reach 127.0.0.1 through a name of its own (DNS rebinding) or send
    // requests from its own origin; neither may act on the dashboard.
    if (!hostIs(r.header("Host"), port, localhost)) return refuse("forbidden: unknown host");
    if (origin.empty()) return std::nullopt;  // not a web page: a command-line tool or a script
    if (!(hasPrefix(origin, "http://") && hostIs(origin.substr(7), port, localhost))) {
      return refuse("forbidden: cross-origin request");
    }
  }
  // The page sends its writes as JSON. A request that a page may send without asking first
  // (text/plain, a form) is no write of the page's, even when its origin looks right.
  if (r.method != "GET" && r.method != "HEAD") {
    std::string_view type = r.header("Content-Type");
    type = trimSpace(type.substr(0, type.find(';')));
    if (!equalFoldASCII(type, "application/json")) {
      return refuse("forbidden: a write from a page must be sent as application/json");
    }
  }
  return std::nullopt;
}

httpd::Handler guard(std::uint16_t port, httpd::Handler next, PeerCheck peer, bool localhost,
                     std::string name) {
  return [port, next = std::move(next), peer = std::move(peer), localhost,
          name = std::move(name)](const httpd::Request& r) {
    // The dashboard has no login: only programs of the account that runs it may use it. The
    // reason for a refusal goes to the client and the log, so that a user locked out of their
    // own dashboard (by a browser run as administrator) can tell why.
    if (Peer who = peer ? peer(r.remoteAddr, port) : Peer::SameUser; who != Peer::SameUser) {
      log::printf("dashboard: refused a request from {}: {}", r.remoteAddr, refusalReason(who));
      return unframeable(errReply(403, fmt::format("forbidden: {}", refusalReason(who))));
    }
    if (auto refused = screen(r, port, localhost, name)) return std::move(*refused);
    return next(r);
  };
}

namespace {

// The port number at the end of "ip:port" / "[ip]:port"; 0 when there is none.
std::uint16_t portOf(std::string_view addr) {
  std::uint16_t port = 0;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = addr.substr(colon + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

}  // namespace

namespace {

// The stops of Serve's servers that were still waiting for a request when Serve returned. Made on
// first use and never destroyed, so that one ending while the program's statics go at exit still
// finds it whole: such a stop holds its servers, and through their handlers its own copy of the
// callbacks, by itself.
struct Stops {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread> lingering;
  std::set<std::thread::id> done;  // stops that have ended and are not joined yet
};
Stops& stops() {
  static Stops* const s = new Stops;
  return *s;
}

// Whether a listen error means that another program holds the address (rather than that the
// system has no such address, as a machine without IPv6 has no [::1]).
bool heldByOther(const Error& e) {
  return e.code() == boost::asio::error::address_in_use ||
         e.code() == boost::asio::error::access_denied;
}

}  // namespace

Result<> Serve(const Context& ctx, std::int64_t port, const Deps& deps,
               const std::function<void(std::string_view)>& logger,
               const std::function<void(std::uint16_t)>& listening) {
  return Serve(ctx, ServeOptions{port, "", false}, deps, logger, listening);
}

Result<> Serve(const Context& ctx, const ServeOptions& so, const Deps& deps,
               const std::function<void(std::string_view)>& logger,
               const std::function<void(std::uint16_t)>& listening) {
  const std::int64_t port = so.port;
  auto announce = [&](std::int64_t p) {
    if (!logger) return;
    if (so.name.empty()) {
      logger(fmt::format("dashboard: listening on http://127.0.0.1:{}", p));
    } else {
      logger(fmt::format("dashboard: listening on http://127.0.0.1:{} — the page is at {}", p,
                         originURL(so.name, static_cast<std::uint16_t>(p))));
    }
  };
  if (port != 0) announce(port);
  if (port < 0 || port > 65535) return failf("listen tcp 127.0.0.1:{}: invalid port", port);

  // Shared with the server's threads: the port actually bound (known once listening, when 0 was
  // asked) and whether "localhost" is ours on both of its addresses.
  struct Bound {
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> localhost{false};
  };
  auto bound = std::make_shared<Bound>();
  bound->port = static_cast<std::uint16_t>(port);

  httpd::Options opts;
  opts.readTimeout = std::chrono::seconds(10);  // a request's headers must come in promptly
  opts.maxBodyBytes = kMaxBodyBytes;
  opts.maxConnections = kMaxConnections;
  // Another account's connection is closed before anything is spent on it. The log says why, at
  // most once a second, so that a flood of them cannot fill it.
  auto lastRefusal = std::make_shared<std::atomic<std::int64_t>>(-1);
  opts.admit = [lastRefusal](const std::string& local, const std::string& remote) {
    const Peer who = socketOwner(remote, portOf(local));
    if (who == Peer::SameUser) return true;
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    if (std::int64_t last = lastRefusal->load();
        last != second && lastRefusal->compare_exchange_strong(last, second)) {
      log::printf("dashboard: refused a connection from {}: {}", remote, refusalReason(who));
    }
    return false;
  };
  opts.screen = [bound, name = so.name](const httpd::Request& r) {
    return dashboard::screen(r, bound->port, bound->localhost, name);
  };
  Deps withPort = deps;
  if (deps.Status) {
    withPort.Status = [status = deps.Status, bound] {
      StatusReport s = status();
      s.DashboardListenPort = bound->port;
      return s;
    };
  }
  const httpd::Handler handler = Handler(withPort);

  auto server = httpd::Server::listen("127.0.0.1", static_cast<std::uint16_t>(port), handler, opts);
  // Browsers reach "localhost" (and every "*.localhost" name) on ::1 first. Holding it too keeps
  // another account from serving a page there, under the dashboard's own name.
  Result<std::unique_ptr<httpd::Server>> v6 = fail(Error("not tried"));
  if (server) v6 = httpd::Server::listen("::1", (*server)->port(), handler, opts);
  if (so.freePortWhenHeld) {
    // A port that someone else holds on either address is left to them for this run: the
    // dashboard never shares a port (nor its name) with another program.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const bool held4 = !server && port != 0 && attempt == 0 && heldByOther(server.error());
      const bool held6 = server && !v6 && heldByOther(v6.error());
      if (!held4 && !held6) break;
      if (attempt == 0 && port != 0) {
        if (logger) {
          logger(fmt::format(
              "dashboard: port {} is held by another program{} — the dashboard takes a free port "
              "for this run",
              port, held4 ? "" : " on [::1]"));
        }
      }
      server = httpd::Server::listen("127.0.0.1", 0, handler, opts);
      if (!server) break;
      v6 = httpd::Server::listen("::1", (*server)->port(), handler, opts);
    }
  }
  if (!server) {
    if (port == 0) announce(port);
    return fail(server.error());
  }
  if (so.freePortWhenHeld && !v6 && heldByOther(v6.error())) {
    return failf("no port found that another program does not hold on [::1]: {}", v6.error());
  }
  bound->port = (*server)->port();
  if (port == 0 || bound->port != port) announce(bound->port);
  if (listening) listening(bound->port);

  if (v6) {
    bound->localhost = true;
  } else if (logger) {
    logger(fmt::format(
        "dashboard: cannot listen on [::1]:{} ({}) — only http://127.0.0.1:{} is accepted, not "
        "localhost",
        bound->port.load(), v6.error().message(), bound->port.load()));
  }
  std::vector<std::unique_ptr<httpd::Server>> servers;
  servers.push_back(std::move(*server));
  if (v6) servers.push_back(std::move(*v6));

  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    waitCtx(ctx, cv, lock, std::nullopt, [] { return false; });
  }

  // Orderly stop: no new connections, idle ones closed, requests in progress given up to three
  // seconds. One that runs longer finishes on the stop's thread after we return, which is then
  // kept with the others for finishRequests.
  Stops& st = stops();
  std::thread stopping([servers = std::move(servers)]() mutable {
    for (auto& srv : servers) srv->stop();
    servers.clear();
    Stops& st = stops();
    std::lock_guard lock(st.m);
    st.done.insert(std::this_thread::get_id());
    st.cv.notify_all();
  });
  const auto id = stopping.get_id();
  std::unique_lock lock(st.m);
  if (st.cv.wait_for(lock, std::chrono::seconds(3), [&] { return st.done.contains(id); })) {
    st.done.erase(id);
    lock.unlock();
    stopping.join();
  } else {
    st.lingering.push_back(std::move(stopping));
  }
  return {};
}

bool finishRequests(std::chrono::milliseconds bound) {
  Stops& st = stops();
  std::unique_lock lock(st.m);
  auto allDone = [&] {
    for (const auto& t : st.lingering) {
      if (!st.done.contains(t.get_id())) return false;
    }
    return true;
  };
  const bool finished = st.cv.wait_for(lock, bound, allDone);
  // Those that have ended are joined now; the rest stay for a later call.
  std::vector<std::thread> ended;
  for (auto it = st.lingering.begin(); it != st.lingering.end();) {
    if (st.done.erase(it->get_id()) != 0) {
      ended.push_back(std::move(*it));
      it = st.lingering.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (auto& t : ended) t.join();
  return finished;
}

}  // namespace wendlo::dashboard
