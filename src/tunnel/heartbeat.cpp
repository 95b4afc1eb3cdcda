// The heartbeat and the link status.

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "tunnel/tunnel.hpp"
#include "util/log.hpp"

namespace wendlo::tunnel {

namespace {

// Nothing of the reply is used, but a non-empty reply must still be a JSON object (or null).
struct heartbeatReply {
  json::Value server_time;
};

Result<> fromJSON(const json::Value& v, heartbeatReply& out) {
  return json::get(v, "server_time", out.server_time);
}

}  // namespace

Result<> Client::heartbeat(const Context& ctx) {
  json::Ordered body = json::Ordered::object();
  body["projects"] = json::Ordered::array({opts_.ProjectSlug});
  const std::string payload = json::encode(body);

  heartbeatReply reply;
  Decoder dec = decodeInto(reply, json::Shape::members({{"server_time", json::Shape::all()}}));
  auto r = do_(ctx, *api_, "POST", "/api/tunnel/heartbeat", std::string_view(payload), &dec);
  noteCall(r, ctx);
  if (!r) {
    if (!ctx.done()) logf(fmt::format("tunnel: heartbeat failed: {}", log::outside(r.error())));
    return r;
  }
  std::unique_lock lock(mu_);
  lastHB_ = Clock::now();
  lastHBWall_ = std::chrono::system_clock::now();
  return {};
}

Result<> Client::HeartbeatOnce(const Context& ctx) {
  return heartbeat(ctx);
}

void Client::heartbeatLoop(const Context& ctx) {
  (void)heartbeat(ctx);
  const auto period = std::chrono::duration_cast<Clock::duration>(opts_.timing.heartbeatEvery);
  if (period <= Clock::duration::zero()) return;

  // Ticks keep their own rhythm, however long a beat takes. A beat that overruns one or more ticks
  // is followed by one beat at once and then the rhythm resumes; missed ticks are not made up.
  // A wake-up has one beat sent at once, outside the rhythm. While the service refuses the device
  // and the poll loop waits its long back-off, the beats pause too: they would only be refused.
  auto next = Clock::now() + period;
  for (;;) {
    bool woken = false;
    {
      std::unique_lock lock(wakeMu_);
      woken = waitCtx(ctx, wakeCv_, lock, next, [&] { return beatWanted_; });
      beatWanted_ = false;
    }
    if (ctx.done()) return;
    if (!refusedSlow()) (void)heartbeat(ctx);
    if (woken) continue;
    next += period;
    const auto now = Clock::now();
    while (next + period <= now) next += period;
  }
}

tunnel::Status Client::Status() const {
  std::shared_lock lock(mu_);
  const auto now = Clock::now();
  const auto window = std::chrono::duration_cast<Clock::duration>(opts_.timing.onlineWindow);
  // Strictly inside the window: a success exactly `window` ago no longer counts.
  auto fresh = [&](const std::optional<Clock::time_point>& t) { return t && now - *t < window; };

  tunnel::Status s;
  s.Online = fresh(lastPollOK_) || fresh(lastHB_);
  s.LastHeartbeat = lastHBWall_;
  s.Pending = pending_.load();
  s.LinkError = linkError_;
  s.ErrorSince = errorSince_;
  s.RetryAt = retryAt_;
  s.BackAt = backAt_;
  s.Refused = refusedCalls_ >= 2;
  return s;
}

}  // namespace wendlo::tunnel
