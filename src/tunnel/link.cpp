// The link's health and its wake-ups: what the last failed call said, when the failures began and
// ended, and the signs that end a back-off wait early (network changes, resume, a stopped
// process continued, the service answering a bare connect again, its name moving to another
// address, the user's "retry now").

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/net/netwatch.hpp"
#include "tunnel/tunnel.hpp"
#include "util/log.hpp"

namespace wendlo::tunnel {

namespace {

using namespace std::chrono_literals;

// Wake-ups closer together than this are one (a network change comes as a burst of notices).
constexpr auto kWakeCoalesce = 500ms;
// A poll this young is already on a connection made after the last wake-up.
constexpr auto kFreshPoll = 1s;
// Where every lookup of the service's name would be a query on the network (no cache on this
// machine), it is looked up this seldom instead.
constexpr auto kRemoteLookupEvery = 60s;

// The service's host and port from its base URL ("https://host[:port]/...").
std::pair<std::string, std::uint16_t> serviceAddress(std::string_view url) {
  std::uint16_t port = 443;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    if (url.substr(0, sep) == "http") port = 80;
    url.remove_prefix(sep + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string_view host = url, portText;
  if (!url.empty() && url.front() == '[') {
    auto close = url.find(']');
    host = url.substr(1, close == std::string_view::npos ? url.size() - 1 : close - 1);
    if (close != std::string_view::npos && close + 1 < url.size() && url[close + 1] == ':') {
      portText = url.substr(close + 2);
    }
  } else if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    portText = url.substr(colon + 1);
  }
  if (!portText.empty()) {
    unsigned v = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || v > 65535) return {std::string(host), 0};
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    port = v > 0 && v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
  }
  return {std::string(host), port};
}

// True for an address literal: it has no other address to move to.
bool addressLiteral(std::string_view host) {
  return host.find(':') != std::string_view::npos ||
         std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

void Client::noteCall(const Result<>& r, const Context& ctx) {
  // A call cut by cancellation (shutdown, or a wake-up) says nothing about the link.
  if (!r && ctx.done()) return;
  // Every answer post comes here: a success while nothing has failed changes nothing.
  if (r && linkClean_.load(std::memory_order_acquire)) return;
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  if (r) {
    if (errorSince_) backAt_ = now;
    linkError_.clear();
    errorSince_.reset();
    refusedCalls_ = 0;
    slowBackoff_ = false;
    linkClean_.store(true, std::memory_order_release);
    return;
  }
  linkClean_.store(false, std::memory_order_release);
  if (!errorSince_) errorSince_ = now;
  linkError_ = log::outside(r.error());
  const long long status = r.error().is(ErrorKind::HttpStatus) ? r.error().code() : 0;
  refusedCalls_ = status == 401 || status == 403 ? refusedCalls_ + 1 : 0;
}

bool Client::refusedSlow() const {
  std::shared_lock lock(mu_);
  return slowBackoff_;
}

std::uint64_t Client::wakeCount() const {
  std::lock_guard lock(wakeMu_);
  return wakes_;
}

bool Client::waitRetry(const Context& ctx, std::chrono::milliseconds d) {
  std::unique_lock lock(wakeMu_);
  const auto seen = wakes_;
  inRetryWait_ = true;
  const bool woken = waitCtx(ctx, wakeCv_, lock, Clock::now() + d, [&] { return wakes_ != seen; });
  inRetryWait_ = false;
  return woken;
}

void Client::Wake(std::string_view why, bool cutHealthy) {
  std::function<void()> cut;
  bool waiting = false;
  bool failing = true;
  if (!cutHealthy) {
    std::shared_lock lock(mu_);
    failing = !linkError_.empty();
  }
  {
    std::lock_guard lock(wakeMu_);
    const auto now = Clock::now();
    if (wakes_ > 0 && now - lastWake_ < kWakeCoalesce) return;
    lastWake_ = now;
    ++wakes_;
    beatWanted_ = true;
    waiting = inRetryWait_;
    if (cutPoll_ && now - pollStarted_ >= kFreshPoll && (cutHealthy || failing)) cut = cutPoll_;
  }
  {
    // The long wait of a refused device ends too; its heartbeats go out again.
    std::unique_lock lock(mu_);
    slowBackoff_ = false;
  }
  // Before anything runs again: the next calls open new connections.
  api_->dropIdle();
  poll_->dropIdle();
  wakeCv_.notify_all();
  if (cut) cut();
  if (waiting || cut) logf(fmt::format("tunnel: {}: reconnecting", why));
}

void Client::linkWatch(const Context& ctx) {
  if (opts_.timing.watchTick <= std::chrono::milliseconds::zero()) return;
  const auto [host, port] = serviceAddress(opts_.Server);
  auto watch = platform::NetWatch::start([this](platform::NetWatch::Event e) {
    if (e == platform::NetWatch::Event::Resume) {
      Wake("system resumed");
    } else {
      Wake("network changed", false);
    }
  });
  const auto tick = std::chrono::duration_cast<Clock::duration>(opts_.timing.watchTick);
  const auto late = std::chrono::duration_cast<Clock::duration>(opts_.timing.lateTick);
  const auto probeEvery = std::chrono::duration_cast<Clock::duration>(opts_.timing.probeEvery);

  auto suspended = platform::suspendedTime();
  auto next = Clock::now() + tick;
  // Within one run of failures: whether the last probe got through. Only a failed probe followed
  // by one that connects wakes the loop, so a service that accepts connections but answers with
  // errors is retried at the back-off's pace, not the probe's.
  enum class Probe { Unknown, Failed, Connected } lastProbe = Probe::Unknown;
  Clock::time_point nextProbe{};

  // The service's addresses as last looked up, and those of them already dealt with since the
  // answer last changed (still taking connections, or the link woken for them).
  const bool named = port != 0 && !host.empty() && !addressLiteral(host);
  const auto addressEvery = std::chrono::duration_cast<Clock::duration>(opts_.timing.addressEvery);
  std::vector<std::string> known, settled;
  Clock::time_point nextLookup{};
  auto checkAddresses = [&] {
    auto found = platform::lookupAddresses(ctx, host, opts_.timing.movedTimeout);
    // A failed lookup says nothing about where the service is.
    if (found.empty()) return;
    std::sort(found.begin(), found.end());
    auto has = [](const std::vector<std::string>& v, const std::string& a) {
      return std::find(v.begin(), v.end(), a) != v.end();
    };
    if (found != known) settled.clear();
    // The addresses connected to now; where the clients cannot tell, those of the last answer.
    std::vector<std::string> inUse;
    auto fromPoll = poll_->peerAddresses(host);
    auto fromAPI = api_->peerAddresses(host);
    if (fromPoll && fromAPI) {
      inUse = std::move(*fromPoll);
      for (auto& a : *fromAPI) {
        if (!has(inUse, a)) inUse.push_back(std::move(a));
      }
    } else {
      inUse = known;
    }
    known = std::move(found);
    for (const auto& a : inUse) {
      if (has(known, a) || has(settled, a)) continue;
      settled.push_back(a);
      // A service that moved may still answer at its old address for a while (or the name may
      // just give a different share of its addresses): only an address that no longer takes a
      // connection counts.
      if (platform::tcpReachable(ctx, a, port, opts_.timing.movedTimeout)) continue;
      if (ctx.done()) return;
      Wake("the service's address changed");
      return;
    }
  };

  for (;;) {
    if (!sleepCtx(ctx, next - Clock::now())) return;
    const auto now = Clock::now();
    const auto s = platform::suspendedTime();
    if (s - suspended >= late) {
      Wake("system resumed");
    } else if (now - next >= late) {
      // The process did not run for a while (stopped, or a sleep the clocks do not show).
      Wake("resumed after a pause");
    }
    suspended = s;
    next = now + tick;

    if (named && addressEvery > Clock::duration::zero() && now >= nextLookup) {
      nextLookup = now + (platform::lookupIsLocal(host)
                              ? addressEvery
                              : std::max<Clock::duration>(addressEvery, kRemoteLookupEvery));
      checkAddresses();
      if (ctx.done()) return;
    }

    bool failing = false;
    std::optional<Clock::duration> waitLeft;
    {
      std::shared_lock lock(mu_);
      failing = errorSince_.has_value() && !slowBackoff_;
      if (retryAt_) {
        waitLeft = std::chrono::duration_cast<Clock::duration>(*retryAt_ -
                                                               std::chrono::system_clock::now());
      }
    }
    if (!failing || port == 0) {
      lastProbe = Probe::Unknown;
      continue;
    }
    bool worth = false;
    {
      std::lock_guard lock(wakeMu_);
      // A wait with more than a tick left (a probe that gets through ends it sooner; a shorter
      // one ends by itself before the next tick), or a poll stuck for a probe's period
      // (connecting into a dead path).
      worth = (inRetryWait_ && waitLeft && *waitLeft > tick) ||
              (cutPoll_ && now - pollStarted_ >= probeEvery);
    }
    if (!worth || now < nextProbe) continue;
    nextProbe = now + probeEvery;
    const bool ok = platform::tcpReachable(ctx, host, port, opts_.timing.probeTimeout);
    if (ctx.done()) return;
    if (ok && lastProbe == Probe::Failed) Wake("service reachable again");
    lastProbe = ok ? Probe::Connected : Probe::Failed;
  }
}

}  // namespace wendlo::tunnel
