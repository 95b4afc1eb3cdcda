// The tunnel: heartbeats, the polls that hand visitor requests to their device, and the answers
// the device posts.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "state.hpp"
#include "util/base64.hpp"
#include "util/json_raw.hpp"
#include "util/timefmt.hpp"

namespace wendlo::devservice {

using namespace detail;

namespace {

// How many answered request ids are remembered to refuse a second answer with 409.
constexpr std::size_t kAnsweredMemory = 100000;

}  // namespace

void DevService::State::rememberAnswered(const std::string& id) {
  answered.insert(id);
  answeredOrder.push_back(id);
  while (answeredOrder.size() > kAnsweredMemory) {
    answered.erase(answeredOrder.front());
    answeredOrder.pop_front();
  }
}

Response DevService::State::heartbeat(const Call& c) {
  auto v = parseObject(c.req.body);
  if (!v) return badRequest(v.error().message());
  std::vector<std::string> slugs;
  if (auto r = json::get(*v, "projects", slugs); !r) return badRequest(r.error().message());
  {
    std::lock_guard l(mu);
    c.dev->lastSeen = Clock::now();
  }
  json::Ordered out;
  out["server_time"] = rfc3339(std::chrono::system_clock::now());
  return okJSON(out);
}

Response DevService::State::poll(const Call& c) {
  Device& dev = *c.dev;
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
      if (c.req.peerGone()) return Response::json(200, R"({"requests":[]})");
      if (ready || Clock::now() >= until) break;
    }
    // As many as the device reads in one reply (always the first: each one fits on its own);
    // the rest wait for the next poll.
    std::size_t size = 16;
    while (!dev.queue.empty() &&
           (taken.empty() || size + dev.queue.front()->wire.size() + 1 <= kMaxPollReply)) {
      size += dev.queue.front()->wire.size() + 1;
      taken.push_back(std::move(dev.queue.front()));
      dev.queue.pop_front();
    }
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

  std::lock_guard l(mu);
  if (answered.count(id)) return text(409, "request already answered");
  auto it = pending.find(id);
  if (it == pending.end() || it->second->device != c.token) return text(404, "unknown request id");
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

}  // namespace wendlo::devservice
