// The request relay: the poll loop, the four workers and answer posting.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "tunnel/tunnel.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace wendlo::tunnel {

namespace detail {

// A duration in the compact form of the log lines: "100ms", "1.5s", "32s", "1m0s", "1h2m3s".
std::string durationText(std::chrono::nanoseconds d) {
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);

  // Integer part and trimmed fraction of u / 10^prec.
  auto withFraction = [](std::uint64_t n, int prec) {
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string s = std::to_string(n / scale);
    std::uint64_t rem = n % scale;
    if (rem != 0) {
      std::string digits = std::to_string(rem);
      digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };

  std::string out;
  constexpr std::uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = withFraction(u, 3) + "\xC2\xB5s";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t minutes = u / (60 * kSecond);
    out = withFraction(u % (60 * kSecond), 9) + "s";
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace detail

namespace {

struct pollReply {
  std::vector<pollRequest> requests;
};

Result<> fromJSON(const json::Value& v, pollReply& out) {
  return json::get(v, "requests", out.requests);
}

// The members of a poll reply that are read; anything else in it is skipped unbuilt.
const json::Shape& pollShape() {
  static const json::Shape shape = json::Shape::members({{
      "requests",
      json::Shape::members({{"id", json::Shape::all()},
                            {"method", json::Shape::all()},
                            {"path", json::Shape::all()},
                            {"query", json::Shape::all()},
                            {"headers", json::Shape::all()},
                            {"body_b64", json::Shape::all()}}),
  }});
  return shape;
}

// The answer body, built in `out` (the worker's buffer, reused from answer to answer): the id,
// status and headers through the JSON encoder, then the body's base64 written in place.
void answerJSON(const std::string& id, const serve::Answer& res, std::string& out) {
  const std::string idText = json::encode(json::Value(id));
  const std::string statusText = std::to_string(res.Status);
  json::Ordered headers = json::Ordered::object();
  for (const auto& [k, v] : res.Headers) headers[k] = v;
  const std::string headersText = json::encode(headers);

  constexpr std::string_view p1 = R"({"id":)", p2 = R"(,"status":)", p3 = R"(,"headers":)",
                             p4 = R"(,"body_b64":")", p5 = R"("})";
  out.clear();
  out.reserve(p1.size() + idText.size() + p2.size() + statusText.size() + p3.size() +
              headersText.size() + p4.size() + base64::encodedSize(res.Body.size()) + p5.size());
  out += p1;
  out += idText;
  out += p2;
  out += statusText;
  out += p3;
  out += headersText;
  out += p4;
  base64::encodeTo(res.Body, out);  // the alphabet needs no JSON escaping
  out += p5;
}

// A worker keeps its buffers from request to request, so that a run of large answers allocates
// them (and has the system supply their pages) once rather than for every answer. Each is kept up
// to the first size (enough for a 1 MiB file and its base64); once the worker has had nothing to
// do for the given time it keeps at most the second, so that an idle daemon holds no megabytes.
constexpr std::size_t kKeptBuffer = 2 * 1024 * 1024;
constexpr std::size_t kIdleBuffer = 64 * 1024;
constexpr auto kKeepBuffersFor = std::chrono::seconds(1);

void shrinkTo(std::string& s, std::size_t cap) {
  if (s.capacity() > cap) std::string().swap(s);
}

}  // namespace

Result<> fromJSON(const json::Value& v, pollRequest& r) {
  if (auto e = json::get(v, "id", r.ID); !e) return e;
  if (auto e = json::get(v, "method", r.Method); !e) return e;
  if (auto e = json::get(v, "path", r.Path); !e) return e;
  if (auto e = json::get(v, "query", r.Query); !e) return e;
  if (auto e = json::get(v, "headers", r.Headers); !e) return e;
  return json::get(v, "body_b64", r.BodyB64);
}

Client::Client(Options opts) : opts_(std::move(opts)) {
  for (const auto& p : opts_.Private) {
    // Compared with resolved paths; a folder that does not exist yet is kept as it is named.
    auto r = platform::resolvePath(p);
    private_.push_back(r ? *r : p);
  }
  platform::HttpClientOptions apiOpts;
  apiOpts.timeout = kAPITimeout;
  api_ = platform::HttpClient::create(apiOpts);
  platform::HttpClientOptions pollOpts;
  pollOpts.timeout = kPollTimeout;
  poll_ = platform::HttpClient::create(pollOpts);
}

Client::~Client() = default;

std::shared_ptr<Client> New(Options opts) {
  return std::make_shared<Client>(std::move(opts));
}

void Client::logf(const std::string& line) const {
  if (opts_.Logger) opts_.Logger(line);
}

Result<> Client::Run(const Context& ctx) {
  if (opts_.DeviceToken.empty()) return fail(Error("tunnel: no device token"));

  std::vector<std::jthread> tasks;
  tasks.reserve(5);
  for (int i = 0; i < 4; ++i) tasks.emplace_back([this, ctx] { worker(ctx); });
  tasks.emplace_back([this, ctx] { heartbeatLoop(ctx); });

  pollLoop(ctx);

  // The workers take what is still queued, then end.
  jobs_.close();
  for (auto& t : tasks) t.join();

  if (auto e = ctx.err(); !e) return e;
  return fail(canceledError());
}

void Client::pollLoop(const Context& ctx) {
  auto backoff = opts_.timing.backoffStart;
  for (;;) {
    auto got = pollOnce(ctx);
    if (!got) {
      if (ctx.done()) return;
      logf(fmt::format("tunnel: poll error: {} (retry in {})", log::outside(got.error()),
                       detail::durationText(backoff)));
      if (!sleepCtx(ctx, backoff)) return;
      backoff = std::min(backoff * 2, opts_.timing.backoffMax);
      continue;
    }
    {
      std::unique_lock lock(mu_);
      lastPollOK_ = Clock::now();
    }
    for (auto& r : *got) {
      pending_.fetch_add(1);
      // Blocks while the queue is full: no new poll is made until there is room.
      if (!jobs_.push(ctx, std::move(r))) {
        pending_.fetch_sub(1);
        return;
      }
    }
    backoff = opts_.timing.backoffStart;
  }
}

Result<std::vector<pollRequest>> Client::pollOnce(const Context& ctx) {
  pollReply reply;
  Decoder dec = decodeInto(reply, pollShape());
  if (auto e = do_(ctx, *poll_, "GET", "/api/tunnel/poll", std::nullopt, &dec); !e) {
    return fail(e.error());
  }
  return std::move(reply.requests);
}

void Client::worker(const Context& runCtx) {
  // Each wait and each call registers a cancellation callback with its context; a context of the
  // worker's own keeps the four workers from contending for one shared one on every request.
  const auto ctx = runCtx.scoped();
  // The queue is drained after cancellation too, so the workers wait on it without the run's
  // context; close() ends the wait.
  const auto drain = Context::background().scoped();
  Buffers buf;
  for (;;) {
    std::optional<pollRequest> r;
    if (buf.body.capacity() > kIdleBuffer || buf.answer.capacity() > kIdleBuffer) {
      const auto quiet = drain.scopedTimeout(kKeepBuffersFor);
      r = jobs_.pop(quiet);
      if (!r && !drain.done() && quiet.done()) {
        shrinkTo(buf.body, kIdleBuffer);
        shrinkTo(buf.answer, kIdleBuffer);
        continue;  // a closed queue ends the next wait at once
      }
    } else {
      r = jobs_.pop(drain);
    }
    if (!r) return;
    handle(ctx, *r, buf);
    pending_.fetch_sub(1);
    shrinkTo(buf.body, kKeptBuffer);
    shrinkTo(buf.answer, kKeptBuffer);
  }
}

void Client::handle(const Context& ctx, pollRequest& r, Buffers& buf) {
  // Once the run is cancelled no answer can be posted, so a request still queued is not worked on
  // at all: draining stays quick even with large files waiting.
  if (ctx.done()) return;

  const auto started = Clock::now();
  const bool usePHP = opts_.PHP && opts_.PHP->Ready();
  const bool dynamic = serve::IsDynamic(r.Path);
  const bool getLike = r.Method == "GET" || r.Method == "HEAD";

  serve::Answer res;
  serve::Options so;
  so.Root = opts_.RootPath;
  so.ExtendedBlock = opts_.Gate.Sensitive;
  so.MaxBytes = 0;
  so.Private = private_;
  // What the policy refuses stays refused: PHP is asked only for what the static responder did
  // not find or could not send, never for a file it refused, and the policy looks at the path
  // first, so that PHP's server never opens what the static responder would not.
  auto viaPHP = [&] {
    bool plainFile = false;
    if (auto refused = serve::Screen(serve::Request{r.Method, r.Path, r.Headers}, so, &plainFile)) {
      return std::move(*refused);
    }
    if (plainFile && r.Method == "POST") {
      // PHP's server would send this file to a form's POST too, but only after opening it
      // again by its name, which someone who may write into the folder can have swapped for a
      // link meanwhile; the static responder sends what it opened and checked.
      return serve::Serve(serve::Request{"GET", r.Path, r.Headers}, so, std::move(buf.body));
    }
    return proxyPHP(ctx, r);
  };
  if (!usePHP || (!dynamic && getLike)) {
    // The query goes with the path: the responder maps only the path, and keeps the query in a
    // redirect it answers.
    std::string target = r.Query.empty() ? r.Path : r.Path + "?" + r.Query;
    res = serve::Serve(serve::Request{r.Method, std::move(target), r.Headers}, so,
                       std::move(buf.body));
    if (usePHP && (res.Status == 404 || res.Status == 403) && res.By != serve::Origin::Refused) {
      res = serve::Answer{};
      res = viaPHP();
    }
  } else {
    res = viaPHP();
  }
  if (ctx.done()) return;

  const int status = res.Status;
  const Responder by = res.By;
  const auto bytes = static_cast<std::int64_t>(res.Body.size());
  const auto note = [&](bool delivered) {
    if (!opts_.Requests) return;
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    opts_.Requests->Record(r.Method, r.Path, !r.Query.empty(), status, bytes, took,
                           delivered ? by : Responder::Error);
  };
  answerJSON(r.ID, res, buf.answer);
  // The encoded body is not needed any more; its storage serves the next file.
  buf.body = std::move(res.Body);
  const std::string_view body(buf.answer);

  auto first = do_(ctx, *api_, "POST", "/api/tunnel/respond", body, nullptr);
  if (first) return note(true);
  if (!sleepCtx(ctx, opts_.timing.respondRetry)) return;
  auto second = do_(ctx, *api_, "POST", "/api/tunnel/respond", body, nullptr);
  if (second) return note(true);
  if (ctx.done()) return;
  note(false);
  logf(fmt::format("tunnel: respond {} {} -> {} failed: {} (retry: {})", log::outside(r.Method),
                   log::outside(r.Path), status, log::outside(first.error()),
                   log::outside(second.error())));
}

serve::Answer Client::proxyPHP(const Context& ctx, const pollRequest& r) {
  std::string body;
  if (!r.BodyB64.empty()) {
    // A body that is not valid base64 is dropped; the request still goes through.
    if (auto d = base64::decode(r.BodyB64)) body = std::move(*d);
  }
  return opts_.PHP->Handle(ctx, r.Method, r.Path, r.Query, r.Headers, std::move(body));
}

}  // namespace wendlo::tunnel
