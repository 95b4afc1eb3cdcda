/*
 * Runs an HTTP server whose answers follow a script that tests may change while it serves. Each
 * request enters handle(), which records it and then tries the hook, the canned replies, the fixed
 * reply, the token check and the built-in endpoints, in that order. poll() and respond() wait on
 * one condition variable that shares its mutex with the script and the records, so a test can
 * alter both during a held call. Handing out a request id creates its entry in posts, and
 * respond() takes only ids that have one.
 */
#include "test_support/standin_service.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/json.hpp"

namespace wendlo::test {

using namespace std::chrono_literals;

namespace {

httpd::Response send(const Reply& r) {
  httpd::Response out;
  out.status = r.status;
  out.body = r.body;
  if (!r.type.empty()) out.headers.emplace_back("Content-Type", r.type);
  return out;
}

const char* const kEmptyPoll = R"({"requests":[]})";

}  // namespace

// Port 0 lets the system pick a free port, which url() reads back. The handler captures this, so
// server_ is declared last: the members it uses are built before the server and destroyed after
// it.
StandInService::StandInService(Options o) : opts_(std::move(o)) {
  httpd::Options ho;
  ho.maxBodyBytes = opts_.maxBodyBytes;
  auto s = httpd::Server::listen(
      "127.0.0.1", 0, [this](const httpd::Request& r) { return handle(r); }, ho);
  if (!s) throw std::runtime_error("stand-in service: " + s.error().message());
  server_ = std::move(*s);
}

StandInService::~StandInService() {
  stop();
}

// The flag is set under the lock so that no waiter can miss it between testing its condition and
// going to sleep. The lock is dropped before the server stops, because woken handlers need it to
// finish.
void StandInService::stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
}

std::string StandInService::url() const {
  return fmt::format("http://127.0.0.1:{}", port());
}

// f runs with m_ held, and m_ is not recursive: f may touch the public fields but must not call
// members that lock, such as visit() or pollCount().
void StandInService::change(const std::function<void()>& f) {
  {
    std::lock_guard lock(m_);
    f();
  }
  cv_.notify_all();
}

void StandInService::setHook(Hook h) {
  std::lock_guard lock(m_);
  hook_ = std::move(h);
}

void StandInService::queuePoll(Reply r) {
  change([&] { pollScript.push_back(std::move(r)); });
}

// Ids run "v1", "v2" and so on. The request is encoded here, so poll() only has to join finished
// texts.
std::string StandInService::visit(const std::string& method, const std::string& path) {
  std::string id;
  change([&] {
    id = "v" + std::to_string(++seq_);
    json::Ordered r = json::Ordered::object();
    r["id"] = id;
    r["method"] = method;
    r["path"] = path;
    r["query"] = "";
    r["headers"] = json::Ordered::object();
    r["body_b64"] = "";
    visitors_.emplace_back(id, json::encode(r));
  });
  return id;
}

// Clearing released_ keeps an earlier release() from ending the next hang at once, so release()
// has to come after this call. A poll already held has passed its fault check and takes none of
// these.
void StandInService::pollFaults(std::vector<PollFault> faults) {
  std::lock_guard lock(m_);
  faults_.insert(faults_.end(), faults.begin(), faults.end());
  released_ = false;
}

// True once the last fault is taken from the queue, which happens before its delay or hang is
// over.
bool StandInService::pollFaultsUsed() const {
  std::lock_guard lock(m_);
  return faults_.empty();
}

void StandInService::release() {
  change([&] { released_ = true; });
}

// hangPoll_ is the hanging poll's number, counted from 1, with 0 for none yet. If the third poll
// hangs, a fourth entry in polls ends the wait.
bool StandInService::waitPollAfterHang(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit,
                      [&] { return hangPoll_ > 0 && static_cast<int>(polls.size()) > hangPoll_; });
}

// A counter rather than a flag: each held poll compares it with the value it started from, so
// later polls are unaffected and nothing needs resetting.
void StandInService::dropHeldPolls() {
  change([&] { ++dropped_; });
}

void StandInService::pauseHandOut(bool paused) {
  change([&] { paused_ = paused; });
}

void StandInService::holdPolls(std::chrono::milliseconds hold) {
  change([&] { pollHold = hold; });
}

// Queued faults, scripted replies and visitor requests still come before this default. A poll
// already held keeps the deadline it started with.
void StandInService::turnPollsAway() {
  change([&] {
    pollDefault = {503, "busy\n", "text/plain; charset=utf-8"};
    pollHold = 0ms;
  });
}

void StandInService::rejectAnswers(int n, int status) {
  change([&] {
    respondFailures = n;
    respondFailStatus = status;
  });
}

void StandInService::slowAnswers(std::chrono::milliseconds delay) {
  change([&] { respondDelay = delay; });
}

bool StandInService::waitAnswered(const std::vector<std::string>& ids,
                                  std::chrono::milliseconds limit) {
  return waitFor(
      [&] {
        // Looked up with find(), since posts[id] would create an entry and make the id count as
        // handed out.
        for (const auto& id : ids) {
          auto it = posts.find(id);
          if (it == posts.end() || !it->second.accepted) return false;
        }
        return true;
      },
      limit);
}

bool StandInService::waitAttempts(const std::vector<std::string>& ids, int attempts,
                                  std::chrono::milliseconds limit) {
  return waitFor(
      [&] {
        for (const auto& id : ids) {
          auto it = posts.find(id);
          if (it == posts.end() || it->second.attempts < attempts) return false;
        }
        return true;
      },
      limit);
}

// An unknown id gives a default Post, which looks the same as an id with no posts yet.
Post StandInService::answer(const std::string& id) const {
  std::lock_guard lock(m_);
  auto it = posts.find(id);
  return it == posts.end() ? Post{} : it->second;
}

std::vector<std::string> StandInService::unanswered() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& [id, p] : posts) {
    if (p.attempts == 0) out.push_back(id);
  }
  return out;
}

int StandInService::pollCount() const {
  std::lock_guard lock(m_);
  return static_cast<int>(polls.size());
}
int StandInService::heartbeatCount() const {
  std::lock_guard lock(m_);
  return static_cast<int>(heartbeats.size());
}
int StandInService::purgeCount() const {
  std::lock_guard lock(m_);
  return static_cast<int>(purges.size());
}

void StandInService::log(const std::string& line) {
  change([&] { logs.push_back(line); });
}

httpd::Response StandInService::handle(const httpd::Request& r) {
  Hook hook;
  {
    std::lock_guard lock(m_);
    seen.push_back(r);
    seen.back().peerClosed = nullptr;  // the connection does not outlive the call
    // Copied so that it can run after the lock is released; a hook may then block or call members
    // that lock.
    hook = hook_;
  }
  cv_.notify_all();
  if (hook) {
    if (auto answered = hook(r)) return std::move(*answered);
  }
  {
    std::lock_guard lock(m_);
    if (auto it = canned.find(r.target); it != canned.end()) return send(it->second);
  }
  if (opts_.otherwise) return send(*opts_.otherwise);
  // Checked after the hook, the canned replies and the fixed reply, so those are sent without a
  // token too.
  if (!opts_.token.empty() && r.header("Authorization") != "Bearer " + opts_.token) {
    return httpd::Response::json(401, R"({"error":"unauthorized"})");
  }
  const std::string_view path = r.path();
  if (r.method == "GET" && path == "/api/tunnel/poll") {
    std::unique_lock lock(m_);
    // Recorded before poll() runs: the new size becomes this poll's number, and the wake-up lets
    // an older held poll see that it has been superseded.
    polls.push_back(Clock::now());
    pollAuth.emplace_back(r.header("Authorization"));
    cv_.notify_all();
    return poll(lock);
  }
  if (r.method == "POST" && path == "/api/tunnel/respond") {
    std::unique_lock lock(m_);
    return respond(r, lock);
  }
  std::lock_guard lock(m_);
  // Waking waiters before the records change is enough: they need m_ to look, and it is held until
  // the return.
  cv_.notify_all();
  if (path == "/api/tunnel/heartbeat") {
    heartbeats.push_back(r.body);
    heartbeatTimes.push_back(Clock::now());
    return send(heartbeatReply);
  }
  if (path == "/api/tunnel/invalidate") {
    purges.push_back(r.body);
    return httpd::Response::json(200, "{}");
  }
  if (path.starts_with("/api/projects")) return send(projectReply);
  return httpd::Response::text(404, "no such endpoint\n");
}

httpd::Response StandInService::poll(std::unique_lock<std::mutex>& lock) {
  const int mine = static_cast<int>(polls.size());
  if (!faults_.empty()) {
    const PollFault fault = faults_.front();
    faults_.pop_front();
    switch (fault) {
      case PollFault::Status503:
        return httpd::Response::text(503, "service unavailable\n");
      case PollFault::Status401:
        return httpd::Response::json(401, R"({"error":"token revoked"})");
      case PollFault::Garbage:
        return httpd::Response::json(200, "{\"requests\": [ <html>oops");
      case PollFault::Oversized: {
        // Valid JSON, but longer than a client reads: the cut document does not decode.
        std::string big = R"({"requests": [], "pad": ")" + std::string(9 << 20, 'x') + "\"}";
        return httpd::Response::json(200, std::move(big));
      }
      // Leaves the switch for the normal path, but keeps its number: if a newer poll came during
      // the pause, this one ends empty.
      case PollFault::Slow:
        cv_.wait_for(lock, 4s, [&] { return stopping_; });
        break;
      case PollFault::Hang:
        hangPoll_ = mine;
        // The daemon's poll client gives up after 35 s; this end waits a little longer.
        cv_.wait_for(lock, 45s, [&] { return stopping_ || released_; });
        return httpd::Response::json(200, kEmptyPoll);
    }
  }
  const int droppedAtStart = dropped_;
  auto gone = [&] { return static_cast<int>(polls.size()) != mine || dropped_ != droppedAtStart; };
  cv_.wait_for(lock, pollHold, [&] {
    return stopping_ || gone() || !pollScript.empty() || (!paused_ && !visitors_.empty());
  });
  // Tested before anything is taken from a queue, so that requests stay there for the newer poll.
  if (gone()) return httpd::Response::json(200, kEmptyPoll);
  if (!pollScript.empty()) {
    Reply rep = std::move(pollScript.front());
    pollScript.pop_front();
    // Ids are registered before the reply leaves, so even an immediate answer finds its entry.
    handOut(rep.body);
    cv_.notify_all();
    return send(rep);
  }
  if (paused_ || visitors_.empty()) return send(pollDefault);
  std::string body = R"({"requests": [)";
  // With 25 visitors queued, this poll carries 20 and the next one 5.
  for (int n = 0; !visitors_.empty() && n < 20; ++n) {
    auto [id, text] = std::move(visitors_.front());
    visitors_.pop_front();
    posts[id];
    if (n) body += ",";
    body += text;
  }
  body += "]}";
  cv_.notify_all();
  return httpd::Response::json(200, body);
}

// The ids of a scripted poll reply count as handed out, so that their answers are taken.
void StandInService::handOut(const std::string& pollBody) {
  auto doc = json::parse(pollBody);
  if (!doc || !doc->is_object()) return;
  const json::Value* reqs = json::find(*doc, "requests");
  if (!reqs || !reqs->is_array()) return;
  for (const auto& r : *reqs) {
    if (!r.is_object()) continue;
    if (const json::Value* id = json::find(r, "id"); id && id->is_string()) {
      // Creates an entry if there is none; an id scripted twice keeps its earlier attempts and
      // answer.
      posts[id->get<std::string>()];
    }
  }
}

httpd::Response StandInService::respond(const httpd::Request& r,
                                        std::unique_lock<std::mutex>& lock) {
  respondTimes.push_back(Clock::now());
  cv_.notify_all();
  std::string id, body;
  int status = 0;
  // Missing or mistyped fields keep their defaults, an empty id and status 0, so a malformed post
  // still goes through the lookup below.
  if (auto doc = json::parse(r.body); doc && doc->is_object()) {
    if (auto* v = json::find(*doc, "id"); v && v->is_string()) id = v->get<std::string>();
    if (auto* v = json::find(*doc, "status"); v && v->is_number_integer()) status = v->get<int>();
    if (auto* v = json::find(*doc, "body_b64"); v && v->is_string()) {
      body = base64::decode(v->get<std::string>()).value_or("<bad base64>");
    }
  }
  if (respondDelay > 0ms) cv_.wait_for(lock, respondDelay, [&] { return stopping_; });
  auto it = posts.find(id);
  if (it == posts.end()) return httpd::Response::json(404, R"({"error":"unknown request"})");
  // Counted before the gate, so a post held there already shows as an attempt but not as accepted.
  // The iterator stays valid while the lock is released, as long as nobody erases the entry.
  it->second.attempts++;
  it->second.status = status;
  it->second.body = body;
  // After rejectAnswers(2), two posts to known ids fail and the third goes on. The number in the
  // body counts all respond posts so far, unknown ids included.
  if (respondFailures > 0) {
    --respondFailures;
    cv_.notify_all();
    return send({respondFailStatus, fmt::format("nope{}\n", respondTimes.size())});
  }
  // stop() ends this wait as well, and the post is then recorded as accepted even with the gate
  // closed.
  cv_.wait(lock, [&] { return stopping_ || respondGate; });
  answers[id] = r.body;
  it->second.accepted = true;
  cv_.notify_all();
  return httpd::Response::json(200, "{}");
}

}  // namespace wendlo::test
