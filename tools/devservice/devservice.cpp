#include "devservice.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/chrono.h>

#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/json_raw.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace wendlo::devservice {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using httpd::Request;
using httpd::Response;

namespace {

// How many answered request ids are remembered to refuse a second answer with 409.
constexpr std::size_t kAnsweredMemory = 100000;

Response text(int status, std::string_view msg) {
  return Response::text(status, std::string(msg) + "\n");
}

Response badRequest(std::string_view why) {
  return text(400, fmt::format("bad request: {}", why));
}

Response okJSON(const json::Ordered& v) {
  return Response::json(200, json::encode(v));
}

Response methodNotAllowed(std::string_view allow) {
  Response r = text(405, "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// Parses a request body that must be a JSON object.
Result<json::Value> parseObject(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(Error("body must be a JSON object", ErrorKind::Decode));
  return v;
}

// The first value of `key` in a query string.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  for (auto part : split(query, '&')) {
    auto eq = part.find('=');
    auto k = percentDecode(part.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return percentDecode(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

bool validSlug(std::string_view s) {
  if (s.empty() || s.size() > 100 || s == "." || s == ".." || s == "api" || s == "dl") {
    return false;
  }
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool validEmail(std::string_view s) {
  if (s.empty() || s.size() > 254) return false;
  auto at = s.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == s.size()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

std::string randomHex(std::size_t bytes) {
  static thread_local std::random_device rd;
  std::string raw;
  for (std::size_t i = 0; i < bytes; i += 4) {
    std::uint32_t v = rd();
    for (std::size_t j = 0; j < 4 && i + j < bytes; ++j, v >>= 8) {
      raw.push_back(static_cast<char>(v & 0xFF));
    }
  }
  return hexEncode(raw);
}

// The project record as stored and returned; members in their wire order.
struct Project {
  std::string slug;
  std::string owner;  // the device token that serves it
  std::string email;  // the account the device belongs to
  std::string rootPath;
  std::string cacheMode;
  bool watchChanges = false;
  bool serveOffline = false;
  bool sensitiveScan = false;
  bool phpEnabled = false;

  json::Ordered toJSON() const {
    json::Ordered o;
    o["slug"] = slug;
    o["root_path"] = rootPath;
    o["cache_mode"] = cacheMode;
    o["watch_changes"] = watchChanges;
    o["serve_offline"] = serveOffline;
    o["sensitive_scan"] = sensitiveScan;
    o["php_enabled"] = phpEnabled;
    return o;
  }

  // Reads the settings members present in `v` (absent or null ones stay as they are).
  Result<> merge(const json::Value& v) {
    if (auto r = json::get(v, "root_path", rootPath); !r) return r;
    if (auto r = json::get(v, "cache_mode", cacheMode); !r) return r;
    if (auto r = json::get(v, "watch_changes", watchChanges); !r) return r;
    if (auto r = json::get(v, "serve_offline", serveOffline); !r) return r;
    if (auto r = json::get(v, "sensitive_scan", sensitiveScan); !r) return r;
    if (auto r = json::get(v, "php_enabled", phpEnabled); !r) return r;
    return {};
  }
};

// One visitor request waiting for its device.
struct Pending {
  std::string id;
  std::string device;  // token of the device that must answer
  std::string wire;    // the request as handed to the device, JSON-encoded
  bool answered = false;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::condition_variable cv;
};

struct Device {
  std::string email;
  std::string label;
  std::optional<Clock::time_point> lastSeen;
  std::deque<std::shared_ptr<Pending>> queue;  // not yet handed to a poll, in arrival order
  std::condition_variable cv;                  // a request was queued, or shutdown
};

struct Code {
  std::string code;
  Clock::time_point expires;
};

}  // namespace

struct DevService::State {
  Options opts;
  std::mutex mu;
  bool shuttingDown = false;
  std::unordered_map<std::string, Code> codes;                       // by lower-case e-mail address
  std::unordered_map<std::string, std::string> userIds;              // lower-case e-mail -> id
  std::unordered_map<std::string, std::unique_ptr<Device>> devices;  // by token
  std::map<std::string, Project> projects;                           // by slug
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;  // by id
  std::unordered_set<std::string> answered;
  std::deque<std::string> answeredOrder;
  std::map<std::string, std::vector<std::string>> purges;  // by slug: bodies as received
  std::string idPrefix = randomHex(4);
  std::uint64_t nextId = 0;
  std::mutex outboxMu;

  explicit State(Options o) : opts(std::move(o)) {}

  Response route(const Request& req);

  void emitOutbox(const std::string& line) {
    std::lock_guard l(outboxMu);
    if (opts.outbox) {
      opts.outbox(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    if (!opts.outboxPath.empty()) {
      std::ofstream f(fs::u8path(opts.outboxPath), std::ios::app | std::ios::binary);
      f << line << '\n';
      if (!f) log::printf("devservice: write outbox {}: failed", opts.outboxPath);
    }
  }

  // The device for the request's bearer token, with the lock held; nullptr when unknown.
  Device* deviceFor(const Request& req, std::string* token) {
    std::string_view auth = trimSpace(req.header("Authorization"));
    if (auth.size() < 7 || !equalFoldASCII(auth.substr(0, 7), "Bearer ")) return nullptr;
    std::string t(trimSpace(auth.substr(7)));
    auto it = devices.find(t);
    if (it == devices.end()) return nullptr;
    *token = t;
    return it->second.get();
  }

  void rememberAnswered(const std::string& id) {
    answered.insert(id);
    answeredOrder.push_back(id);
    while (answeredOrder.size() > kAnsweredMemory) {
      answered.erase(answeredOrder.front());
      answeredOrder.pop_front();
    }
  }

  Response requestCode(const Request& req);
  Response verifyCode(const Request& req);
  Response registerProject(const Request& req, const std::string& token, Device& dev);
  Response patchProject(const Request& req, std::string_view slug, Device& dev);
  Response invalidate(const Request& req, Device& dev);
  Response heartbeat(const Request& req, Device& dev);
  Response poll(const Request& req, Device& dev);
  Response respond(const Request& req, const std::string& token);
  Response invalidations(const Request& req);
  Response download(const Request& req, std::string_view name);
  Response visitor(const Request& req, std::string_view slug, std::string_view rest);
};

DevService::DevService(Options opts) : s_(std::make_unique<State>(std::move(opts))) {}

DevService::~DevService() {
  shutdown();
}

void DevService::shutdown() {
  std::lock_guard l(s_->mu);
  s_->shuttingDown = true;
  for (auto& [t, d] : s_->devices) d->cv.notify_all();
  for (auto& [id, p] : s_->pending) p->cv.notify_all();
}

std::size_t DevService::queuedRequests() const {
  std::lock_guard l(s_->mu);
  std::size_t n = 0;
  for (auto& [t, d] : s_->devices) n += d->queue.size();
  return n;
}

Response DevService::handle(const Request& req) {
  Response res;
  try {
    res = s_->route(req);
  } catch (const std::exception& e) {
    log::printf("devservice: {} {}: internal error: {}", log::outside(req.method),
                log::outside(req.target), e.what());
    res = text(500, "internal error");
  }
  if (!s_->opts.quiet) {
    log::printf("devservice: {} {} -> {}", log::outside(req.method),
                quote(log::outside(req.target)), res.status);
  }
  return res;
}

Response DevService::State::route(const Request& req) {
  std::string_view path = req.path();
  const std::string& m = req.method;
  std::size_t limit = path == "/api/tunnel/respond" ? kMaxRespondBody : kMaxBody;
  if (req.body.size() > limit) return text(413, "request body too large");

  if (hasPrefix(path, "/api/")) {
    if (path == "/api/auth/otp") return m == "POST" ? requestCode(req) : methodNotAllowed("POST");
    if (path == "/api/auth/verify") return m == "POST" ? verifyCode(req) : methodNotAllowed("POST");
    if (path == "/api/dev/invalidations") {
      return m == "GET" ? invalidations(req) : methodNotAllowed("GET");
    }

    std::string token;
    Device* dev;
    {
      std::lock_guard l(mu);
      dev = deviceFor(req, &token);
    }
    // Devices are never removed, so the pointer stays valid; its fields are read under the lock.
    if (!dev) return text(401, "missing or unknown device token");

    if (path == "/api/projects") {
      return m == "POST" ? registerProject(req, token, *dev) : methodNotAllowed("POST");
    }
    if (hasPrefix(path, "/api/projects/")) {
      return m == "PATCH" ? patchProject(req, path.substr(14), *dev) : methodNotAllowed("PATCH");
    }
    if (path == "/api/tunnel/poll") return m == "GET" ? poll(req, *dev) : methodNotAllowed("GET");
    if (path == "/api/tunnel/respond") {
      return m == "POST" ? respond(req, token) : methodNotAllowed("POST");
    }
    if (path == "/api/tunnel/heartbeat") {
      return m == "POST" ? heartbeat(req, *dev) : methodNotAllowed("POST");
    }
    if (path == "/api/tunnel/invalidate") {
      return m == "POST" ? invalidate(req, *dev) : methodNotAllowed("POST");
    }
    return text(404, "not found");
  }

  if (path == "/dl" || hasPrefix(path, "/dl/")) {
    if (m != "GET" && m != "HEAD") return methodNotAllowed("GET, HEAD");
    return download(req, path.size() > 4 ? path.substr(4) : std::string_view{});
  }

  if (path == "/" || path.empty()) {
    return text(200, "wendlo development service: visit /<slug>/ to reach a project");
  }

  std::string_view rest = path.substr(1);
  auto slash = rest.find('/');
  std::string_view slug = rest.substr(0, slash);
  return visitor(req, slug, slash == std::string_view::npos ? "/" : rest.substr(slash));
}

// ---- sign-in
// -------------------------------------------------------------------------------------

Response DevService::State::requestCode(const Request& req) {
  auto v = parseObject(req.body);
  if (!v) return badRequest(v.error().message());
  std::string email, client;
  if (auto r = json::get(*v, "email", email); !r) return badRequest(r.error().message());
  if (auto r = json::get(*v, "client", client); !r) return badRequest(r.error().message());
  if (!validEmail(email)) return badRequest("invalid email address");

  static thread_local std::random_device rd;
  std::string code = !opts.fixedCode.empty()
                         ? opts.fixedCode
                         : fmt::format("{:06d}", std::uniform_int_distribution<int>(0, 999999)(rd));
  {
    std::lock_guard l(mu);
    codes[asciiLower(email)] = Code{code, Clock::now() + opts.codeLifetime};
  }
  emitOutbox(fmt::format("code for {}: {}", email, code));
  json::Ordered out;
  out["ok"] = true;
  return okJSON(out);
}

Response DevService::State::verifyCode(const Request& req) {
  auto v = parseObject(req.body);
  if (!v) return badRequest(v.error().message());
  std::string email, code, kind, label;
  for (auto [key, field] : {std::pair{"email", &email}, std::pair{"code", &code},
                            std::pair{"kind", &kind}, std::pair{"label", &label}}) {
    if (auto r = json::get(*v, key, *field); !r) return badRequest(r.error().message());
  }
  std::string key = asciiLower(email);
  std::string token = randomHex(32);
  std::string userId;
  {
    std::lock_guard l(mu);
    auto it = codes.find(key);
    if (it == codes.end()) return text(401, "invalid or expired code");
    if (Clock::now() >= it->second.expires) {
      codes.erase(it);
      return text(401, "invalid or expired code");
    }
    if (code.empty() || it->second.code != code) return text(401, "invalid or expired code");
    codes.erase(it);
    auto& id = userIds[key];
    if (id.empty()) id = fmt::format("usr_{}", userIds.size());
    userId = id;
    auto dev = std::make_unique<Device>();
    dev->email = key;
    dev->label = label;
    devices[token] = std::move(dev);
  }
  log::printf("devservice: device {} paired for {} ({} {})", token.substr(0, 8), email, quote(kind),
              quote(label));
  json::Ordered out;
  out["token"] = token;
  out["user"] = json::Ordered{{"email", email}, {"id", userId}};
  return okJSON(out);
}

// ---- projects
// ------------------------------------------------------------------------------------

Response DevService::State::registerProject(const Request& req, const std::string& token,
                                            Device& dev) {
  auto v = parseObject(req.body);
  if (!v) return badRequest(v.error().message());
  Project p;
  if (auto r = json::get(*v, "slug", p.slug); !r) return badRequest(r.error().message());
  if (auto r = p.merge(*v); !r) return badRequest(r.error().message());
  if (!validSlug(p.slug)) return badRequest(fmt::format("invalid slug {}", quote(p.slug)));

  std::lock_guard l(mu);
  auto it = projects.find(p.slug);
  if (it != projects.end() && it->second.email != dev.email) {
    return text(409, fmt::format("slug {} belongs to another account", quote(p.slug)));
  }
  // A device serves one project: a new slug replaces the one it had.
  for (auto i = projects.begin(); i != projects.end();) {
    if (i->second.owner == token && i->first != p.slug) {
      i = projects.erase(i);
    } else {
      ++i;
    }
  }
  p.owner = token;
  p.email = dev.email;
  projects[p.slug] = p;
  return okJSON(p.toJSON());
}

Response DevService::State::patchProject(const Request& req, std::string_view slug, Device& dev) {
  auto v = parseObject(req.body);
  if (!v) return badRequest(v.error().message());
  std::lock_guard l(mu);
  auto it = projects.find(std::string(slug));
  if (it == projects.end()) return text(404, "no such project");
  if (it->second.email != dev.email) return text(403, "project belongs to another account");
  Project p = it->second;
  if (auto r = p.merge(*v); !r) return badRequest(r.error().message());
  it->second = p;
  return okJSON(p.toJSON());
}

Response DevService::State::invalidate(const Request& req, Device& dev) {
  auto v = parseObject(req.body);
  if (!v) return badRequest(v.error().message());
  std::string slug;
  std::vector<std::string> paths;
  if (auto r = json::get(*v, "slug", slug); !r) return badRequest(r.error().message());
  if (auto r = json::get(*v, "paths", paths); !r) return badRequest(r.error().message());
  {
    std::lock_guard l(mu);
    auto it = projects.find(slug);
    if (it == projects.end()) return text(404, "no such project");
    if (it->second.email != dev.email) return text(403, "project belongs to another account");
    purges[slug].push_back(req.body);
  }
  log::printf("devservice: invalidate {}", log::outside(req.body));
  json::Ordered out;
  out["ok"] = true;
  return okJSON(out);
}

Response DevService::State::invalidations(const Request& req) {
  auto slug = queryValue(req.query(), "slug");
  if (!slug) return badRequest("missing slug");
  // The bodies are valid JSON as received; they are put into the list unchanged.
  std::string out = "{\"invalidations\":[";
  std::lock_guard l(mu);
  auto it = purges.find(*slug);
  if (it != purges.end()) {
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      if (i) out += ',';
      out += it->second[i];
    }
  }
  out += "]}";
  return Response::json(200, std::move(out));
}

// ---- tunnel
// --------------------------------------------------------------------------------------

Response DevService::State::heartbeat(const Request& req, Device& dev) {
  auto v = parseObject(req.body);
  if (!v) return badRequest(v.error().message());
  std::vector<std::string> slugs;
  if (auto r = json::get(*v, "projects", slugs); !r) return badRequest(r.error().message());
  {
    std::lock_guard l(mu);
    dev.lastSeen = Clock::now();
  }
  json::Ordered out;
  out["server_time"] = rfc3339UTC(std::chrono::system_clock::now());
  return okJSON(out);
}

Response DevService::State::poll(const Request& req, Device& dev) {
  std::vector<std::shared_ptr<Pending>> taken;
  {
    std::unique_lock l(mu);
    dev.lastSeen = Clock::now();
    // Held in short steps, looking at the connection after each: a device that restarts its
    // tunnel drops a poll held here, and requests handed to it would be lost with it. They wait
    // for the device's next poll instead.
    const auto until = Clock::now() + opts.pollHold;
    for (;;) {
      bool ready =
          dev.cv.wait_until(l, std::min(until, Clock::now() + std::chrono::milliseconds(100)),
                            [&] { return shuttingDown || !dev.queue.empty(); });
      if (req.peerGone()) return Response::json(200, R"({"requests":[]})");
      if (ready || Clock::now() >= until) break;
    }
    taken.assign(dev.queue.begin(), dev.queue.end());
    dev.queue.clear();
    dev.lastSeen = Clock::now();
  }
  std::size_t size = 16;
  for (auto& p : taken) size += p->wire.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"requests\":[";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) out += ',';
    out += taken[i]->wire;
  }
  out += "]}";
  return Response::json(200, std::move(out));
}

// A posted answer can be several megabytes of base64. Its body is decoded straight from the
// request text into the answer; only the small members go through the JSON tree.
Response DevService::State::respond(const Request& req, const std::string& token) {
  auto split = json::parseLeavingString(req.body, "body_b64");
  if (!split) return badRequest(split.error().message());
  const json::Value& v = split->rest;
  if (!v.is_object()) return badRequest("body must be a JSON object");
  std::string id, bodyB64;
  long long status = 0;
  std::map<std::string, std::string> headers;
  if (auto r = json::get(v, "id", id); !r) return badRequest(r.error().message());
  if (auto r = json::get(v, "status", status); !r) return badRequest(r.error().message());
  if (auto r = json::get(v, "headers", headers); !r) return badRequest(r.error().message());
  if (!split->raw) {
    if (auto r = json::get(v, "body_b64", bodyB64); !r) return badRequest(r.error().message());
  }
  if (id.empty()) return badRequest("missing id");
  if (status < 200 || status > 999) return badRequest(fmt::format("invalid status {}", status));
  std::string body;
  if (auto r = base64::decodeTo(split->raw ? *split->raw : std::string_view(bodyB64), body); !r) {
    return badRequest(fmt::format("body_b64: {}", r.error().message()));
  }

  std::lock_guard l(mu);
  if (answered.count(id)) return text(409, "request already answered");
  auto it = pending.find(id);
  if (it == pending.end() || it->second->device != token) return text(404, "unknown request id");
  Pending& p = *it->second;
  p.status = static_cast<int>(status);
  p.headers = std::move(headers);
  p.body = std::move(body);
  p.answered = true;
  rememberAnswered(id);
  p.cv.notify_all();
  json::Ordered out;
  out["ok"] = true;
  return okJSON(out);
}

// ---- visitors
// ------------------------------------------------------------------------------------

Response DevService::State::visitor(const Request& req, std::string_view slug,
                                    std::string_view rest) {
  auto p = std::make_shared<Pending>();
  // Everything that does not need the lock is prepared first.
  std::map<std::string, std::string> headers;
  for (const auto& [k, val] : req.headers) {
    auto [it, fresh] = headers.try_emplace(canonicalHeaderName(k), val);
    if (!fresh) it->second += ", " + val;
  }
  std::string id;
  {
    std::lock_guard l(mu);
    id = fmt::format("{}-{}", idPrefix, ++nextId);
  }
  json::Ordered w;
  w["id"] = id;
  w["method"] = req.method;
  w["path"] = std::string(rest);
  w["query"] = std::string(req.query());
  w["headers"] = headers;
  w["body_b64"] = base64::encode(req.body);
  p->id = id;
  p->wire = json::encode(w);

  std::unique_lock l(mu);
  if (shuttingDown) return text(503, "service shutting down");
  auto proj = projects.find(std::string(slug));
  if (proj == projects.end()) return text(404, "no such project");
  p->device = proj->second.owner;
  Device& dev = *devices.at(p->device);
  if (!dev.lastSeen || Clock::now() - *dev.lastSeen >= opts.offlineAfter) {
    return text(502, "device offline");
  }
  pending[id] = p;
  dev.queue.push_back(p);
  dev.cv.notify_all();
  bool done = p->cv.wait_for(l, opts.visitorTimeout, [&] { return shuttingDown || p->answered; });
  pending.erase(id);
  if (!done || !p->answered) {
    for (auto it = dev.queue.begin(); it != dev.queue.end(); ++it) {
      if (*it == p) {
        dev.queue.erase(it);
        break;
      }
    }
    return shuttingDown ? text(503, "service shutting down")
                        : text(504, "device did not answer in time");
  }
  l.unlock();

  Response res;
  res.status = p->status;
  for (auto& [k, val] : p->headers) {
    if (equalFoldASCII(k, "Content-Length")) {
      if (req.method == "HEAD") {
        std::uint64_t n = 0;
        auto t = trimSpace(val);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) res.contentLength = n;
      }
      continue;
    }
    res.headers.emplace_back(k, val);
  }
  res.body = std::move(p->body);
  return res;
}

// ---- downloads
// -----------------------------------------------------------------------------------

// Release files are whole programs: read in one piece (a byte-wise read of a sanitizer build's
// program takes seconds), with a bound well above any program's size.
constexpr std::int64_t kReleaseFileLimit = std::int64_t{1} << 30;

namespace {

// The non-empty "version" string of a parsed manifest or release description, or null.
const json::Value* versionOf(const Result<json::Value>& v) {
  const json::Value* version = v && v->is_object() ? json::find(*v, "version") : nullptr;
  if (!version || !version->is_string() || version->get<std::string>().empty()) return nullptr;
  return version;
}

}  // namespace

Result<std::string> releaseManifest(const std::string& dirPath) {
  std::error_code ec;
  fs::path dir = fs::canonical(fs::u8path(dirPath), ec);
  if (ec) return fail(Error(fmt::format("release folder {}: {}", dirPath, ec.message())));
  // A manifest made by the release pipeline is published byte for byte: those are the bytes a
  // signature covers. It is only checked to be one.
  auto made = platform::readSmallFile(pathString(dir / "latest.json"));
  if (made) {
    if (!versionOf(json::parse(*made))) {
      return fail(Error("latest.json: not a manifest with a version"));
    }
    return std::move(*made);
  }
  if (!made.error().is(ErrorKind::NotFound)) return fail(made.error());
  auto text = platform::readSmallFile(pathString(dir / "release.json"));
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) {
      return fail(Error(fmt::format("release folder {}: no release.json", dirPath)));
    }
    return fail(text.error());
  }
  auto given = json::parse(*text);
  if (!given || !given->is_object()) {
    return fail(Error("release.json: " + (given ? "not a JSON object" : given.error().message())));
  }
  const json::Value* version = versionOf(given);
  if (!version) return fail(Error("release.json: no version"));

  json::Ordered files = json::Ordered::object();
  json::Ordered installer;  // null unless there is one
  std::vector<fs::path> names;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path());
  }
  std::sort(names.begin(), names.end());
  for (const fs::path& p : names) {
    std::string name = pathString(p.filename());
    // The manifest's signature is served beside it under its own name, not as a release file.
    if (name == "release.json" || name == "latest.json.sig") continue;
    auto data = platform::readSmallFile(pathString(p), kReleaseFileLimit);
    if (!data) return fail(data.error());
    auto digest = platform::sha256Hex(*data);
    if (!digest) return fail(digest.error());
    json::Ordered entry = {{"url", "/dl/" + name}, {"sha256", *digest}, {"size", data->size()}};
    std::string key = hasSuffix(name, ".exe") ? name.substr(0, name.size() - 4) : name;
    if (key == "installer") {
      installer = entry;
    } else {
      files[key] = entry;
    }
  }
  if (const json::Value* f = json::find(*given, "files"); f && f->is_object()) {
    for (auto it = f->begin(); it != f->end(); ++it) files[it.key()] = json::Ordered(it.value());
  }
  if (const json::Value* i = json::find(*given, "installer"); i) installer = json::Ordered(*i);

  json::Ordered m;
  m["version"] = version->get<std::string>();
  std::int64_t released = 0;
  std::string notes, minSupported;
  (void)json::get(*given, "released_at", released);
  (void)json::get(*given, "notes_url", notes);
  (void)json::get(*given, "min_supported", minSupported);
  m["released_at"] = released;
  m["notes_url"] = notes;
  m["min_supported"] = minSupported;
  m["files"] = files;
  m["installer"] = installer;
  return json::encode(m, 2);
}

Response DevService::State::download(const Request& req, std::string_view raw) {
  (void)req;
  const std::string& root = opts.releaseDir.empty() ? opts.downloadsDir : opts.releaseDir;
  if (root.empty()) return text(404, "not found");
  auto name = percentDecode(raw, false);
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    return text(404, "not found");
  }
  if (!opts.releaseDir.empty() && *name == "latest.json") {
    auto m = releaseManifest(opts.releaseDir);
    if (!m) {
      log::printf("devservice: release: {}", m.error());
      return text(404, "not found");
    }
    return Response::json(200, *m);
  }
  std::error_code ec;
  fs::path dir = fs::canonical(fs::u8path(root), ec);
  if (ec) return text(404, "not found");
  fs::path file = fs::canonical(dir / fs::u8path(*name), ec);
  if (ec || file.parent_path() != dir || !fs::is_regular_file(file, ec)) {
    return text(404, "not found");
  }
  auto data = platform::readSmallFile(pathString(file), kReleaseFileLimit);
  if (!data) return text(500, "read failed");
  Response res;
  res.status = 200;
  res.headers.emplace_back(
      "Content-Type", hasSuffix(*name, ".json") ? "application/json" : "application/octet-stream");
  res.body = std::move(*data);
  return res;
}

}  // namespace wendlo::devservice
