// A scripted stand-in for the hosting service on the loopback interface, for the tests of every
// program part that talks to it: the tunnel's calls, the daemon's project and sign-in calls, and
// the whole daemon driven through service failures.
//
// Built in: the tunnel's poll, respond, heartbeat and invalidate calls and the project calls.
//   - A poll takes, in this order: the next queued poll fault; else the next scripted reply
//     (pollScript) or the visitor requests queued by visit() (at most 20), whichever comes first
//     within pollHold; else pollDefault. A newer poll or dropHeldPolls() ends a held one empty:
//     its connection is taken to be gone (a device polls one at a time), so nothing is handed to
//     it. While handing out is paused, visitor requests stay queued.
//   - A respond post is recorded under its id (in posts, and in answers once accepted); a post for
//     an id the service never handed out gets 404. Posts can be failed, slowed or held.
//   - Heartbeats, purges and project calls are recorded and answered (200 unless scripted).
// A hook, when set, sees every request first and may answer it instead (sign-in calls, a call held
// open); then come the canned replies by request target. Every request is recorded in `seen`,
// whoever answered it.
//
// The script and the records are public and live under one lock: read them with locked(), change
// them with change() (which wakes every waiter), and wait with waitFor(), which wakes on every
// request and every change. The other members take the lock themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpd/httpd.hpp"
#include "util/context.hpp"

namespace wendlo::test {

// One scripted answer. An empty type sends none.
struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

enum class PollFault {
  Status503,  // a 503 answer
  Status401,  // a 401 answer
  Garbage,    // 200 with a body that is not JSON
  Oversized,  // 200 with a body larger than a client reads
  Slow,       // the normal answer, after a few seconds
  Hang,       // no answer until the client gives up (or release())
};

// What the service holds for one request id it handed out.
struct Post {
  int status = 0;         // as posted
  int attempts = 0;       // posts seen for this id, failed ones included
  bool accepted = false;  // a post was answered 200
  std::string body;       // the answer's body (base64 decoded)
};

class StandInService {
 public:
  struct Options {
    std::string token;  // when set, a call without "Bearer <token>" gets 401
    std::size_t maxBodyBytes = httpd::Options{}.maxBodyBytes;
    // When set, the answer to every call that neither the hook nor a canned reply takes: nothing
    // built in runs (a service that only records).
    std::optional<Reply> otherwise;
  };
  using Hook = std::function<std::optional<httpd::Response>(const httpd::Request&)>;

  StandInService() : StandInService(Options{}) {}
  explicit StandInService(Options o);
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  // Ends held calls and stops serving (also done on destruction); a subclass whose hook uses its
  // own members calls it first in its destructor.
  void stop();

  std::uint16_t port() const { return server_->port(); }
  std::string url() const;

  // Waits until pred() holds (evaluated under the lock).
  template <class P>
  bool waitFor(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, pred);
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(m_);
    return f();
  }
  void change(const std::function<void()>& f);

  // Sees every request before the built-in answers, without the lock held; an answer it gives is
  // sent instead of theirs. Set it before the first request.
  void setHook(Hook h);

  void queuePoll(Reply r);
  // Queues a visitor request (no query, headers or body); returns its id.
  std::string visit(const std::string& method, const std::string& path);
  // Appends faults for the next polls, one per poll.
  void pollFaults(std::vector<PollFault> faults);
  bool pollFaultsUsed() const;
  // Ends a hanging poll.
  void release();
  // Waits until a poll starts after a hanging one began (the client gave up on it).
  bool waitPollAfterHang(std::chrono::milliseconds limit);
  // Polls held now end empty: their connections are known to be gone.
  void dropHeldPolls();
  void pauseHandOut(bool paused);
  // Polls with nothing to hand out are held this long.
  void holdPolls(std::chrono::milliseconds hold);
  // Every poll is answered 503 at once (a client then backs off quietly).
  void turnPollsAway();
  // The next `n` respond posts fail with `status`.
  void rejectAnswers(int n, int status = 500);
  // Respond posts are answered only after `delay`.
  void slowAnswers(std::chrono::milliseconds delay);

  // Waits until every id has an accepted answer (true) or `limit` passes (false).
  bool waitAnswered(const std::vector<std::string>& ids, std::chrono::milliseconds limit);
  // Waits until every id has at least `attempts` posts.
  bool waitAttempts(const std::vector<std::string>& ids, int attempts,
                    std::chrono::milliseconds limit);
  Post answer(const std::string& id) const;
  // Ids handed out that never got a post.
  std::vector<std::string> unanswered() const;
  int pollCount() const;
  int heartbeatCount() const;
  int purgeCount() const;
  // Records a line under the lock (a client's logger, say), so that waitFor sees it.
  void log(const std::string& line);

  // ---- script (change under the lock) ----
  std::map<std::string, Reply> canned;           // by request target, before anything built in
  std::deque<Reply> pollScript;                  // replies for the next polls
  Reply pollDefault{200, R"({"requests":[]})"};  // when nothing came within pollHold
  std::chrono::milliseconds pollHold{50};
  int respondFailures = 0;  // the next posts fail: respondFailStatus, "nope<post number>"
  int respondFailStatus = 500;
  bool respondGate = true;  // false holds posts until it opens
  std::chrono::milliseconds respondDelay{0};
  Reply heartbeatReply{200, ""};
  Reply projectReply{200, "{}"};  // to the project calls

  // ---- records (read under the lock) ----
  std::vector<httpd::Request> seen;  // every request, in arrival order
  std::vector<Clock::time_point> polls;
  std::vector<std::string> pollAuth;
  std::vector<Clock::time_point> respondTimes;
  std::map<std::string, std::string> answers;  // id -> raw body of the accepted post
  std::map<std::string, Post> posts;           // every id handed out
  std::vector<std::string> heartbeats;         // raw bodies
  std::vector<Clock::time_point> heartbeatTimes;
  std::vector<std::string> purges;  // raw bodies
  std::vector<std::string> logs;

 private:
  httpd::Response handle(const httpd::Request& r);
  httpd::Response poll(std::unique_lock<std::mutex>& lock);
  httpd::Response respond(const httpd::Request& r, std::unique_lock<std::mutex>& lock);
  void handOut(const std::string& pollBody);

  Options opts_;
  Hook hook_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> visitors_;  // id, request JSON
  std::deque<PollFault> faults_;
  bool paused_ = false, released_ = false, stopping_ = false;
  int dropped_ = 0, seq_ = 0, hangPoll_ = 0;
  std::unique_ptr<httpd::Server> server_;
};

}  // namespace wendlo::test
