// The tunnel: heartbeats, the polls that hand visitor requests to their device, and the answers
// the device posts.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "state.hpp"
#include "util/base64.hpp"
#include "util/json_raw.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace wendlo::devservice {

using namespace detail;

namespace {

// How many answered request ids are remembered to refuse a second answer with 409.
constexpr std::size_t kAnsweredMemory = 100000;

}  // namespace

void DevService::State::rememberAnswered(Device& dev, const std::string& id) {
  dev.answered.insert(id);
  dev.answeredOrder.push_back(id);
  while (dev.answeredOrder.size() > kAnsweredMemory) {
    dev.answered.erase(dev.answeredOrder.front());
    dev.answeredOrder.pop_front();
  }
}

Response DevService::State::heartbeat(const Call& c) {
  auto v = parseObject(c.req.body);
  if (!v) return badRequest(v.error().message());
  std::vector<std::string> slugs;
  if (auto r = json::get(*v, "projects", slugs); !r) return badRequest(r.error().message());
  {
    std::lock_guard l(c.dev->mu);
    c.dev->lastSeen = Clock::now();
  }
  json::Ordered out;
  out["server_time"] = rfc3339(std::chrono::system_clock::now());
  return okJSON(out);
}

std::vector<std::shared_ptr<Pending>> DevService::State::takeBatch(Device& dev) {
  // As many as the device reads in one reply (always the first: each one fits on its own); the
  // rest wait for the next poll.
  std::vector<std::shared_ptr<Pending>> taken;
  std::size_t size = 16;
  while (!dev.queue.empty() &&
         (taken.empty() || size + dev.queue.front()->wire.size() + 1 <= kMaxPollReply)) {
    size += dev.queue.front()->wire.size() + 1;
    dev.queue.front()->queued = false;
    taken.push_back(std::move(dev.queue.front()));
    dev.queue.pop_front();
  }
  return taken;
}

// Built without the device's lock: once a request has left the queue, only the poll that took it
// touches its text.
Response DevService::State::pollReply(const std::vector<std::shared_ptr<Pending>>& batch) {
  std::size_t size = 16;
  for (auto& p : batch) size += p->wire.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"requests\":[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) out += ',';
    out += batch[i]->wire;
  }
  out += "]}";
  return Response::json(200, std::move(out));
}

void DevService::State::poll(const Call& c, Done done) {
  Device& dev = *c.dev;
  std::vector<std::shared_ptr<Pending>> batch;
  {
    std::lock_guard l(dev.mu);
    dev.lastSeen = Clock::now();
    // A device that restarts its tunnel drops a poll held here, and requests handed to it would
    // be lost with it: a poll whose peer has gone takes nothing.
    if (!c.req.peerGone()) {
      if (dev.queue.empty() && !shuttingDown && opts.pollHold.count() > 0) {
        dev.polls.push_back(
            HeldPoll{std::move(done), c.req.peerClosed, Clock::now() + opts.pollHold});
        return;
      }
      batch = takeBatch(dev);
    }
  }
  done(pollReply(batch), false);
  for (auto& p : batch) std::string().swap(p->wire);
}

// A posted answer can be several megabytes of base64. Its body is decoded straight from the
// request text into the answer; only the small members go through the JSON tree.
Response DevService::State::respond(const Call& c) {
  auto split = json::parseLeavingString(c.req.body, "body_b64");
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

  Device& dev = *c.dev;
  Done visitorDone;
  bool head = false;
  {
    std::lock_guard l(dev.mu);
    if (dev.answered.count(id)) return text(409, "request already answered");
    auto it = dev.pending.find(id);
    if (it == dev.pending.end()) return text(404, "unknown request id");
    Pending& p = *it->second;
    p.done = true;
    visitorDone = std::move(p.reply);
    head = p.head;
    if (p.queued) {
      // Answered before it was handed out (an id guessed right): it must not be handed out now.
      std::erase(dev.queue, it->second);
    }
    dev.pending.erase(it);
    rememberAnswered(dev, id);
  }

  Response res;
  res.status = static_cast<int>(status);
  for (auto& [k, val] : headers) {
    if (equalFoldASCII(k, "Content-Length")) {
      if (head) {
        std::uint64_t n = 0;
        auto t = trimSpace(val);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) res.contentLength = n;
      }
      continue;
    }
    // An answer carries a header given more than once (two cookies) as one value with a line
    // feed between the values: each goes out as a header line of its own.
    for (std::string_view one : wendlo::split(val, '\n')) {
      if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
      if (!one.empty()) res.headers.emplace_back(k, std::string(one));
    }
  }
  // A HEAD answer whose length the device did not give announces none, rather than the length
  // of its empty body.
  res.lengthUnknown = head;
  res.body = std::move(body);
  visitorDone(std::move(res), true);

  json::Ordered out;
  out["ok"] = true;
  return okJSON(out);
}

void DevService::State::sweep() {
  std::vector<Device*> devs;
  {
    std::shared_lock l(regMu);
    devs.reserve(devices.size());
    for (auto& [t, d] : devices) devs.push_back(d.get());
  }
  const bool stopping = shuttingDown;
  const auto now = Clock::now();
  std::vector<Done> emptyPolls;
  std::vector<Done> late;
  for (Device* dev : devs) {
    std::lock_guard l(dev->mu);
    for (auto it = dev->polls.begin(); it != dev->polls.end();) {
      if (stopping || now >= it->until || (it->peerClosed && it->peerClosed())) {
        emptyPolls.push_back(std::move(it->reply));
        it = dev->polls.erase(it);
      } else {
        ++it;
      }
    }
    while (!dev->byDeadline.empty()) {
      auto& p = dev->byDeadline.front();
      if (!p->done) {
        if (!stopping && now < p->deadline) break;
        p->done = true;
        late.push_back(std::move(p->reply));
        dev->pending.erase(p->id);
        if (p->queued) std::erase(dev->queue, p);
      }
      dev->byDeadline.pop_front();
    }
  }
  for (auto& d : emptyPolls) d(Response::json(200, R"({"requests":[]})"), false);
  for (auto& d : late) {
    d(stopping ? text(503, "service shutting down") : text(504, "device did not answer in time"),
      false);
  }
}

}  // namespace wendlo::devservice
