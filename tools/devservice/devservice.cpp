// The development service's front: the route table that hands each call to its area's handler,
// and the helpers every area answers with.
#include "devservice.hpp"

#include <algorithm>
#include <random>

#include "state.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace wendlo::devservice {

namespace detail {

Response text(int status, std::string_view msg) {
  return Response::text(status, std::string(msg) + "\n");
}

Response badRequest(std::string_view why) {
  return text(400, fmt::format("bad request: {}", why));
}

Response okJSON(const json::Ordered& v) {
  return Response::json(200, json::encode(v));
}

Result<json::Value> parseObject(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(Error("body must be a JSON object", ErrorKind::Decode));
  return v;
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

}  // namespace detail

using namespace detail;

namespace {

Response methodNotAllowed(std::string_view allow) {
  Response r = text(405, "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// True when `method` is one of those `allow` lists ("GET, HEAD"); an empty list takes any.
bool allows(std::string_view allow, std::string_view method) {
  if (allow.empty()) return true;
  return std::ranges::any_of(split(allow, ','),
                             [&](std::string_view m) { return trimSpace(m) == method; });
}

enum class Match { Exact, Prefix };
// Who may call: anyone, or only a paired device (a known token, checked before the method).
enum class Caller { Anyone, Paired };

// A path the service answers itself. The first route that matches takes the request; a request
// that none matches is a visitor's, for a project.
struct Route {
  Match match;
  std::string_view path;
  std::string_view allow;  // the methods taken, as an Allow header lists them; empty: any
  Caller caller;
  Response (DevService::State::*handler)(const Call&);
  std::size_t maxBody = kMaxBody;
};

using enum Match;
using enum Caller;
using S = DevService::State;
const Route kRoutes[] = {
    {Exact, "/api/auth/otp", "POST", Anyone, &S::requestCode},
    {Exact, "/api/auth/verify", "POST", Anyone, &S::verifyCode},
    {Exact, "/api/dev/invalidations", "GET", Anyone, &S::invalidations},
    {Exact, "/api/projects", "POST", Paired, &S::registerProject},
    {Prefix, "/api/projects/", "PATCH", Paired, &S::patchProject},
    {Exact, "/api/tunnel/poll", "GET", Paired, &S::poll},
    {Exact, "/api/tunnel/respond", "POST", Paired, &S::respond, kMaxRespondBody},
    {Exact, "/api/tunnel/heartbeat", "POST", Paired, &S::heartbeat},
    {Exact, "/api/tunnel/invalidate", "POST", Paired, &S::invalidate},
    // Any other API path: 401 without a device token, 404 with one.
    {Prefix, "/api/", "", Paired, &S::notFound},
    {Exact, "/dl", "GET, HEAD", Anyone, &S::download},
    {Prefix, "/dl/", "GET, HEAD", Anyone, &S::download},
    {Exact, "/", "", Anyone, &S::home},
};

}  // namespace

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
  bool relayed = false;
  try {
    res = s_->route(req, &relayed);
  } catch (const std::exception& e) {
    log::printf("devservice: {} {}: internal error: {}", log::outside(req.method),
                log::outside(req.target), e.what());
    res = text(500, "internal error");
  }
  if (!relayed && res.status >= 400) {
    // The service's own refusals are always logged, with their reason: a visitor or a device
    // that is refused should be able to find out why.
    log::printf("devservice: {} {} -> {} {}", log::outside(req.method),
                quote(log::outside(req.target)), res.status, log::outside(trimSpace(res.body)));
  } else if (!s_->opts.quiet) {
    log::printf("devservice: {} {} -> {}", log::outside(req.method),
                quote(log::outside(req.target)), res.status);
  }
  return res;
}

Response DevService::State::route(const Request& req, bool* relayed) {
  std::string_view path = req.path();
  if (path.empty()) path = "/";
  const Route* r = std::ranges::find_if(kRoutes, [&](const Route& route) {
    return route.match == Prefix ? hasPrefix(path, route.path) : path == route.path;
  });
  const bool matched = r != std::end(kRoutes);
  if (req.body.size() > (matched ? r->maxBody : kMaxVisitorBody)) {
    return text(413, "request body too large");
  }
  if (!matched) {
    // "/<slug>/<path>"
    std::string_view rest = path.substr(1);
    auto slash = rest.find('/');
    std::string_view slug = rest.substr(0, slash);
    return visitor(req, slug, slash == std::string_view::npos ? "/" : rest.substr(slash), relayed);
  }

  Call c{.req = req, .rest = path.substr(r->path.size())};
  if (r->caller == Paired) {
    {
      std::lock_guard l(mu);
      c.dev = deviceFor(req, &c.token);
    }
    if (!c.dev) return text(401, "missing or unknown device token");
  }
  if (!allows(r->allow, req.method)) return methodNotAllowed(r->allow);
  return (this->*r->handler)(c);
}

Device* DevService::State::deviceFor(const Request& req, std::string* token) {
  std::string_view auth = trimSpace(req.header("Authorization"));
  if (auth.size() < 7 || !equalFoldASCII(auth.substr(0, 7), "Bearer ")) return nullptr;
  std::string t(trimSpace(auth.substr(7)));
  auto it = devices.find(t);
  if (it == devices.end()) return nullptr;
  *token = t;
  return it->second.get();
}

Response DevService::State::home(const Call&) {
  return text(200, "wendlo development service: visit /<slug>/ to reach a project");
}

Response DevService::State::notFound(const Call&) {
  return text(404, "not found");
}

}  // namespace wendlo::devservice
