#include "dashboard/dashboard.hpp"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/peer.hpp"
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
  if (s.Project) {
    const auto& p = *s.Project;
    json::Ordered v;
    v["slug"] = p.Slug;
    v["root_path"] = p.RootPath;
    v["cache_mode"] = p.CacheMode;
    v["watch_changes"] = p.WatchChanges;
    v["serve_offline"] = p.ServeOffline;
    v["sensitive_scan"] = p.SensitiveScan;
    v["php_enabled"] = p.PHPEnabled;
    o["project"] = std::move(v);
  }
  o["dashboard_port"] = s.DashboardPort;
  o["autostart"] = s.Autostart;
  optional("autostart_info", s.AutostartInfo);
  o["version"] = s.Version;
  optional("php_bin", s.PHPBin);
  optional("php_version", s.PHPVersion);
  o["php_running"] = s.PHPRunning;
  optional("php_addr", s.PHPAddr);
  o["update_available"] = s.UpdateAvail;
  o["update_required"] = s.UpdateRequired;
  optional("update_latest", s.UpdateLatest);
  optional("update_notes", s.UpdateNotes);
  optional("update_checked", s.UpdateChecked);
  optional("update_error", s.UpdateError);
  o["update_applying"] = s.UpdateApplying;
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
  json::Value v;
  try {
    std::istringstream in(json::sanitizeUTF8(body));
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what(), ErrorKind::Decode));
  }
  return json::decodeValue(v, "", out);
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
httpd::Response errReply(int status, std::string_view message) {
  httpd::Response w;
  writeErr(w, status, message);
  return w;
}
// An operation's outcome: 200 {"ok":true} or 502 with its error text.
httpd::Response outcome(const Result<>& r) {
  return r ? okReply() : errReply(502, r.error().message());
}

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
  t.push_back(
      {"GET", "/", [](const httpd::Request&) {
         httpd::Response w;
         w.status = 200;
         w.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
         w.body.assign(reinterpret_cast<const char*>(embedded::dashboard_page),
                       embedded::dashboard_page_size);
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
  t.push_back({"POST", "/local/pair/start", [cb = d.PairStart](const httpd::Request& r) {
                 if (!cb) return errReply(503, "pairing unavailable");
                 EmailBody b;
                 if (!decodeBody(r.body, b) || b.email.empty()) {
                   return errReply(400, "email required");
                 }
                 return outcome(cb(b.email));
               }});
  t.push_back({"POST", "/local/pair/finish", [cb = d.PairFinish](const httpd::Request& r) {
                 if (!cb) return errReply(503, "pairing unavailable");
                 PairRequest req;
                 if (!decodeBody(r.body, req)) return errReply(400, "invalid body");
                 return outcome(cb(req));
               }});
  t.push_back({"PATCH", "/local/config", [cb = d.UpdateConfig](const httpd::Request& r) {
                 if (!cb) return errReply(503, "config unavailable");
                 ConfigRequest req;
                 if (!decodeBody(r.body, req)) return errReply(400, "invalid body");
                 auto restart = cb(req);
                 if (!restart) return errReply(502, restart.error().message());
                 httpd::Response w;
                 writeJSON(w, 200, json::Value{{"ok", true}, {"restart_required", *restart}});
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

bool hostIs(std::string_view value, std::uint16_t port) {
  std::string suffix = fmt::format(":{}", port);
  if (!hasSuffix(value, suffix)) return false;
  value.remove_suffix(suffix.size());
  return value == "127.0.0.1" || equalFoldASCII(value, "localhost");
}

}  // namespace

Result<> fromJSON(const json::Value& v, ConfigRequest& r) {
  if (auto e = getOptional(v, "root_path", r.RootPath); !e) return e;
  if (auto e = getOptional(v, "cache_mode", r.CacheMode); !e) return e;
  if (auto e = getOptional(v, "watch_changes", r.WatchChanges); !e) return e;
  if (auto e = getOptional(v, "serve_offline", r.ServeOffline); !e) return e;
  if (auto e = getOptional(v, "sensitive_scan", r.SensitiveScan); !e) return e;
  if (auto e = getOptional(v, "php_enabled", r.PHPEnabled); !e) return e;
  if (auto e = getOptional(v, "php_bin", r.PHPBin); !e) return e;
  if (auto e = getOptional(v, "server", r.Server); !e) return e;
  return getOptional(v, "dashboard_port", r.DashboardPort);
}

Result<> fromJSON(const json::Value& v, PairRequest& r) {
  for (auto [key, field] :
       {std::pair{"email", &r.Email}, std::pair{"code", &r.Code}, std::pair{"slug", &r.Slug},
        std::pair{"root_path", &r.RootPath}, std::pair{"cache_mode", &r.CacheMode}}) {
    if (auto e = json::get(v, key, *field); !e) return e;
  }
  for (auto [key, field] :
       {std::pair{"watch_changes", &r.WatchChanges}, std::pair{"serve_offline", &r.ServeOffline},
        std::pair{"sensitive_scan", &r.SensitiveScan}, std::pair{"php_enabled", &r.PHPEnabled}}) {
    if (auto e = json::get(v, key, *field); !e) return e;
  }
  return {};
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
  return [table](const httpd::Request& r) {
    const std::string path(r.path());
    const std::string method = r.method == "HEAD" ? "GET" : r.method;
    std::vector<std::string> allowed;
    for (const auto& route : *table) {
      if (route.path != path) continue;
      if (route.method == method) return route.run(r);
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
    }
    if (allowed.empty()) return plain(404, "404 page not found\n");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    httpd::Response w = plain(405, "Method Not Allowed\n");
    w.headers.emplace_back("Allow", allow);
    return w;
  };
}

Peer socketOwner(const httpd::Request& r, std::uint16_t port) {
  switch (platform::loopbackPeerUser(r.remoteAddr, port)) {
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

httpd::Handler guard(std::uint16_t port, httpd::Handler next, PeerCheck peer) {
  return [port, next = std::move(next), peer = std::move(peer)](const httpd::Request& r) {
    // The dashboard has no login: only programs of the account that runs it may use it. Which
    // case a refusal is goes to the client and the log, so that a user locked out of their own
    // dashboard (by a browser run as administrator) can tell why.
    if (Peer who = peer ? peer(r, port) : Peer::SameUser; who != Peer::SameUser) {
      std::string_view why = who == Peer::OtherUser ? "the connection is not from this user account"
                             : who == Peer::Unreadable
                                 ? "the connecting program's account cannot be checked (it "
                                   "runs as administrator or under another account)"
                                 : "the connecting program could not be identified";
      log::printf("dashboard: refused a request from {}: {}", r.remoteAddr, why);
      return errReply(403, fmt::format("forbidden: {}", why));
    }
    // A page elsewhere can reach 127.0.0.1 through a name of its own (DNS rebinding) or send
    // requests from its own origin; neither may act on the dashboard.
    if (!hostIs(r.header("Host"), port)) return errReply(403, "forbidden: unknown host");
    std::string_view origin = r.header("Origin");
    if (!origin.empty() && !(hasPrefix(origin, "http://") && hostIs(origin.substr(7), port))) {
      return errReply(403, "forbidden: cross-origin request");
    }
    return next(r);
  };
}

Result<> Serve(const Context& ctx, std::int64_t port, const Deps& deps,
               const std::function<void(std::string_view)>& logger) {
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  if (logger) logger(fmt::format("dashboard: listening on http://{}", addr));
  if (port < 0 || port > 65535) return failf("listen tcp {}: invalid port", addr);
  const auto p16 = static_cast<std::uint16_t>(port);

  httpd::Options opts;
  opts.readTimeout = std::chrono::seconds(10);  // a request's headers must come in promptly
  auto server = httpd::Server::listen("127.0.0.1", p16, guard(p16, Handler(deps)), opts);
  if (!server) return fail(server.error());

  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    waitCtx(ctx, cv, lock, std::nullopt, [] { return false; });
  }

  // Orderly stop: no new connections, idle ones closed, requests in progress given up to three
  // seconds. One that runs longer finishes on its own thread after we return.
  struct Stopped {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto stopped = std::make_shared<Stopped>();
  std::thread([srv = std::move(*server), stopped]() mutable {
    srv->stop();
    srv.reset();
    std::lock_guard lock(stopped->m);
    stopped->done = true;
    stopped->cv.notify_all();
  }).detach();
  std::unique_lock lock(stopped->m);
  stopped->cv.wait_for(lock, std::chrono::seconds(3), [&] { return stopped->done; });
  return {};
}

}  // namespace wendlo::dashboard
