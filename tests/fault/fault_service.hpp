// A scripted stand-in for the hosting service that misbehaves on request, and a TCP proxy in front
// of it that can reset connections or vanish, for driving the real daemon through failures.
//
// FaultService answers the calls the daemon makes (poll, respond, heartbeat, projects, purge).
// Visitor requests are queued by the test and handed out on polls; every answer the daemon posts
// is recorded by request id, rejected ones too. Poll faults are queued and used up one per poll;
// while handing out is paused, polls carry no requests (so none is lost in a connection the proxy
// cuts).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/httpd.hpp"

namespace wendlo::fault {

enum class PollFault {
  Status503,  // a 503 answer
  Status401,  // a 401 answer
  Garbage,    // 200 with a body that is not JSON
  Oversized,  // 200 with a body larger than the client reads
  Slow,       // the normal answer, after a few seconds
  Hang,       // no answer until the client gives up (or release())
};

struct Answer {
  int status = 0;         // as posted by the daemon
  int attempts = 0;       // posts seen for this id, rejected ones included
  bool accepted = false;  // a post was answered 200
  std::string body;       // the answer's body (base64 decoded)
};

class FaultService {
 public:
  FaultService();
  ~FaultService();

  // Polls with nothing to hand out are held this long (a visitor request ends the hold at once).
  void holdPolls(std::chrono::milliseconds hold);
  // Polls held now end empty: their connections are known to be gone.
  void dropHeldPolls();

  std::uint16_t port() const { return server_->port(); }

  // Queues a visitor request; returns its id.
  std::string visit(const std::string& method, const std::string& path);
  // Waits until every id has an accepted answer (true) or `limit` passes (false).
  bool waitAnswered(const std::vector<std::string>& ids, std::chrono::milliseconds limit);
  // Waits until every id has at least `attempts` posts.
  bool waitAttempts(const std::vector<std::string>& ids, int attempts,
                    std::chrono::milliseconds limit);
  Answer answer(const std::string& id) const;
  // Ids handed out to the daemon that never got an answer post.
  std::vector<std::string> unanswered() const;

  void pollFaults(std::vector<PollFault> faults);
  bool pollFaultsUsed() const;
  // The next `n` answer posts get `status`.
  void rejectAnswers(int n, int status);
  // Answer posts are answered only after `delay`.
  void slowAnswers(std::chrono::milliseconds delay);
  void pauseHandOut(bool paused);
  // Ends a hanging poll.
  void release();
  // Waits until a poll starts after a hanging one began (the daemon gave up on it).
  bool waitPollAfterHang(std::chrono::milliseconds limit);
  // Polls answered so far (each fault counts).
  int polls() const;
  int heartbeats() const;
  int purges() const;

 private:
  httpd::Response handle(const httpd::Request& req);
  httpd::Response poll();
  httpd::Response respond(const httpd::Request& req);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;  // id, request JSON
  std::map<std::string, Answer> answers_;                  // every id handed out
  std::deque<PollFault> faults_;
  int rejectLeft_ = 0, rejectStatus_ = 0;
  std::chrono::milliseconds answerDelay_{0};
  std::chrono::milliseconds hold_{300};
  bool paused_ = false, released_ = false, stopping_ = false;
  int dropped_ = 0;
  int seq_ = 0, polls_ = 0, heartbeats_ = 0, purges_ = 0, hangPoll_ = 0;
  std::unique_ptr<httpd::Server> server_;
};

// Forwards TCP connections to a local port; can reset them all or stop listening for a while.
class FaultProxy {
 public:
  enum class Mode { Pass, Reset, Down };
  // Listens on `address` (IPv4), any free port.
  explicit FaultProxy(std::uint16_t backend, std::string address = "127.0.0.1");
  ~FaultProxy();
  std::uint16_t port() const { return port_; }
  // Reset: open connections are cut and new ones reset at once. Down: the port is closed.
  void setMode(Mode m);

 private:
  bool openListener();
  void acceptLoop(std::stop_token st);
  void pump(int client, std::uint64_t generation, std::stop_token st);

  std::uint16_t backend_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<int> listener_{-1};
  std::atomic<Mode> mode_{Mode::Pass};
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mu_;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// What /proc tells about a process.
struct ProcStats {
  long rssKB = -1;
  int threads = -1;
  int fds = -1;
};
ProcStats procStats(pid_t pid);
// The first child of a process (the program a contained unit's watchdog runs), or -1.
pid_t firstChild(pid_t pid);
// Processes whose command line contains `text`.
std::vector<pid_t> processesWith(const std::string& text);

}  // namespace wendlo::fault
