// Visitors: a request for "/<slug>/..." is queued for the device that serves the project, and the
// device's answer is handed back to the visitor (tunnel.cpp).
#include "state.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace wendlo::devservice {

using namespace detail;

void DevService::State::visitor(const Request& req, std::string_view slug, std::string_view rest,
                                Done done) {
  if (shuttingDown) return done(text(503, "service shutting down"), false);
  // Everything that does not need a lock is prepared first.
  auto p = std::make_shared<Pending>();
  std::map<std::string, std::string> headers;
  for (const auto& [k, val] : req.headers) {
    auto [it, fresh] = headers.try_emplace(canonicalHeaderName(k), val);
    if (!fresh) it->second += ", " + val;
  }
  p->id = fmt::format("{}-{}", idPrefix, ++nextId);
  json::Ordered w;
  w["id"] = p->id;
  w["method"] = req.method;
  w["path"] = std::string(rest);
  w["query"] = std::string(req.query());
  w["headers"] = headers;
  // The body's base64 needs no escaping: it is written straight after the encoded members.
  p->wire = json::encode(w);
  p->wire.pop_back();  // the closing brace
  p->wire.reserve(p->wire.size() + base64::encodedSize(req.body.size()) + 16);
  p->wire += ",\"body_b64\":\"";
  base64::encodeTo(req.body, p->wire);
  p->wire += "\"}";
  // The poll reply that carries it must stay within what the device reads.
  if (p->wire.size() + 16 > kMaxPollReply) return done(text(413, "request too large"), false);
  p->head = req.method == "HEAD";

  Device* dev = nullptr;
  {
    std::shared_lock l(regMu);
    auto proj = projects.find(std::string(slug));
    if (proj == projects.end()) return done(text(404, "no such project"), false);
    dev = devices.at(proj->second.owner).get();
  }

  std::optional<HeldPoll> poll;
  std::vector<Done> gone;
  std::vector<std::shared_ptr<Pending>> batch;
  {
    std::lock_guard l(dev->mu);
    const auto now = Clock::now();
    if (!dev->lastSeen || now - *dev->lastSeen >= opts.offlineAfter) {
      return done(text(502, "device offline"), false);
    }
    p->deadline = now + opts.visitorTimeout;
    p->reply = std::move(done);
    dev->pending[p->id] = p;
    dev->byDeadline.push_back(p);
    dev->queue.push_back(p);
    // A held poll takes it at once; polls whose device has hung up take nothing.
    while (!dev->polls.empty()) {
      HeldPoll h = std::move(dev->polls.front());
      dev->polls.pop_front();
      if (h.peerClosed && h.peerClosed()) {
        gone.push_back(std::move(h.reply));
        continue;
      }
      poll = std::move(h);
      batch = takeBatch(*dev);
      break;
    }
  }
  for (auto& g : gone) g(Response::json(200, R"({"requests":[]})"), false);
  if (poll) {
    poll->reply(pollReply(batch), false);
    for (auto& b : batch) std::string().swap(b->wire);
  }
}

}  // namespace wendlo::devservice
