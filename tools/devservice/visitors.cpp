// Visitors: a request for "/<slug>/..." is queued for the device that serves the project, and the
// device's answer is handed back to the visitor.
#include <charconv>

#include "state.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace wendlo::devservice {

using namespace detail;

Response DevService::State::visitor(const Request& req, std::string_view slug,
                                    std::string_view rest, bool* relayed) {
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
  // The poll reply that carries it must stay within what the device reads.
  if (p->wire.size() + 16 > kMaxPollReply) return text(413, "request too large");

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
  *relayed = true;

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
    // An answer carries a header given more than once (two cookies) as one value with a line
    // feed between the values: each goes out as a header line of its own.
    for (std::string_view one : split(val, '\n')) {
      if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
      if (!one.empty()) res.headers.emplace_back(k, std::string(one));
    }
  }
  // A HEAD answer whose length the device did not give announces none, rather than the length
  // of its empty body.
  res.lengthUnknown = req.method == "HEAD";
  res.body = std::move(p->body);
  return res;
}

}  // namespace wendlo::devservice
