// The development service's front: the route table that hands each call to its area's handler,
// and the helpers every area answers with.
#include "devservice.hpp"

#include <algorithm>
#include <future>
#include <random>

#include "state.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace wendlo::devservice {

namespace detail {

// Turns each HTTP request into a response. handle() wraps route(), which takes the first entry of
// kRoutes that fits the path, checks the body size, then the device token, then the method, and
// calls the entry's State member with a Call. A path that fits no entry goes to visitor(), split
// into a slug and the rest. Handlers run without the state lock and take it themselves. shutdown()
// sets a flag under that lock and wakes the threads waiting on devices and pending requests.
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

// Each draw supplies four bytes, lowest first, so randomHex(32) takes eight draws and returns 64
// hex digits. For a count such as 6 the second draw gives only two bytes, because the inner loop
// also stops at `bytes`. The generator is per thread, so no lock is needed.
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
  // "GET, HEAD" splits into "GET" and " HEAD", hence the trim. The comparison is case-sensitive.
  return std::ranges::any_of(split(allow, ','),
                             [&](std::string_view m) { return trimSpace(m) == method; });
}

enum class Match { Exact, Prefix };
// Who may call: anyone, or only a paired device (a known token, checked before the method).
enum class Caller { Anyone, Paired };

// A path the service answers itself. The first route that matches takes the request; a request
// that none matches is a visitor's, for a project. A route is answered by `handler` at once, by
// `held` when it may hold the request, or by `handler` on the service's thread for slow work.
struct Route {
  Match match;
  std::string_view path;
  std::string_view allow;  // the methods taken, as an Allow header lists them; empty: any
  Caller caller;
  Response (DevService::State::*handler)(const Call&);
  std::size_t maxBody = kMaxBody;
  void (DevService::State::*held)(const Call&, Done) = nullptr;
  bool slow = false;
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
    {Exact, "/api/tunnel/poll", "GET", Paired, nullptr, kMaxBody, &S::poll},
    {Exact, "/api/tunnel/respond", "POST", Paired, &S::respond, kMaxRespondBody},
    {Exact, "/api/tunnel/heartbeat", "POST", Paired, &S::heartbeat},
    {Exact, "/api/tunnel/invalidate", "POST", Paired, &S::invalidate},
    // Any other API path: 401 without a device token, 404 with one.
    {Prefix, "/api/", "", Paired, &S::notFound},
    {Exact, "/dl", "GET, HEAD", Anyone, &S::download, kMaxBody, nullptr, true},
    {Prefix, "/dl/", "GET, HEAD", Anyone, &S::download, kMaxBody, nullptr, true},
    {Exact, "/", "", Anyone, &S::home},
};

}  // namespace

DevService::DevService(Options opts) : s_(std::make_unique<State>(std::move(opts))) {}

DevService::~DevService() {
  shutdown();
}

DevService::State::State(Options o) : opts(std::move(o)) {
  // A few sweeps per limit, so that each ends close to its time.
  auto shortest = opts.visitorTimeout;
  if (opts.pollHold.count() > 0) shortest = std::min(shortest, opts.pollHold);
  sweepEvery =
      std::clamp(shortest / 10, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  timerWork.emplace(timerIo.get_executor());
  armSweep();
  timerThread = std::jthread([this] { timerIo.run(); });
}

DevService::State::~State() {
  timerWork.reset();
  boost::asio::post(timerIo, [this] { sweepTimer.cancel(); });
  if (timerThread.joinable()) timerThread.join();
  slow.join();
}

void DevService::State::armSweep() {
  sweepTimer.expires_after(sweepEvery);
  sweepTimer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    sweep();
    if (!shuttingDown) armSweep();
  });
}

void DevService::shutdown() {
  if (s_->shuttingDown.exchange(true)) return;
  s_->sweep();  // everything held ends now
}

std::size_t DevService::queuedRequests() const {
  std::shared_lock l(s_->regMu);
  std::size_t n = 0;
  for (auto& [t, d] : s_->devices) {
    std::lock_guard dl(d->mu);
    n += d->queue.size();
  }
  return n;
}

void DevService::handleAsync(Request in, httpd::Reply reply) {
  auto req = std::make_shared<const Request>(std::move(in));
  const bool quiet = s_->opts.quiet;
  Done done = [req, quiet, reply = std::move(reply)](Response res, bool relayed) {
    if (!relayed && res.status >= 400) {
      // The service's own refusals are always logged, with their reason: a visitor or a device
      // that is refused should be able to find out why.
      log::printf("devservice: {} {} -> {} {}", log::outside(req->method),
                  quote(log::outside(req->target)), res.status, log::outside(trimSpace(res.body)));
    } else if (!quiet) {
      log::printf("devservice: {} {} -> {}", log::outside(req->method),
                  quote(log::outside(req->target)), res.status);
    }
    reply(std::move(res));
  };
  try {
    s_->route(req, done);
  } catch (const std::exception& e) {
    log::printf("devservice: {} {}: internal error: {}", log::outside(req->method),
                log::outside(req->target), e.what());
    done(text(500, "internal error"), false);
  }
}

Response DevService::handle(const Request& req) {
  auto answer = std::make_shared<std::promise<Response>>();
  auto got = answer->get_future();
  handleAsync(req, [answer](Response res) { answer->set_value(std::move(res)); });
  return got.get();
}

void DevService::State::route(const std::shared_ptr<const Request>& reqp, Done done) {
  const Request& req = *reqp;
  std::string_view path = req.path();
  if (path.empty()) path = "/";
  const Route* r = std::ranges::find_if(kRoutes, [&](const Route& route) {
    return route.match == Prefix ? hasPrefix(path, route.path) : path == route.path;
  });
  const bool matched = r != std::end(kRoutes);
  if (req.body.size() > (matched ? r->maxBody : kMaxVisitorBody)) {
    return done(text(413, "request body too large"), false);
  }
  if (!matched) {
    // "/<slug>/<path>"
    std::string_view rest = path.substr(1);
    auto slash = rest.find('/');
    std::string_view slug = rest.substr(0, slash);
    return visitor(req, slug, slash == std::string_view::npos ? "/" : rest.substr(slash),
                   std::move(done));
  }

  Call c{.req = req, .rest = path.substr(r->path.size())};
  if (r->caller == Paired) {
    c.dev = deviceFor(req, &c.token);
    if (!c.dev) return done(text(401, "missing or unknown device token"), false);
  }
  if (!allows(r->allow, req.method)) return done(methodNotAllowed(r->allow), false);
  if (r->held) return (this->*r->held)(c, std::move(done));
  if (r->slow) {
    boost::asio::post(slow, [this, reqp, c, r, done = std::move(done)] {
      Response res;
      try {
        res = (this->*r->handler)(c);
      } catch (const std::exception& e) {
        log::printf("devservice: {} {}: internal error: {}", log::outside(reqp->method),
                    log::outside(reqp->target), e.what());
        res = text(500, "internal error");
      }
      done(std::move(res), false);
    });
    return;
  }
  done((this->*r->handler)(c), false);
}

Device* DevService::State::deviceFor(const Request& req, std::string* token) {
  std::string_view auth = trimSpace(req.header("Authorization"));
  if (auth.size() < 7 || !equalFoldASCII(auth.substr(0, 7), "Bearer ")) return nullptr;
  std::string t(trimSpace(auth.substr(7)));
  std::shared_lock l(regMu);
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
