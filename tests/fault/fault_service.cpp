/*
 * Runs an HTTP service on a loopback port that hands queued visitor requests to a polling client
 * and records what comes back, plus a TCP proxy and some /proc readers for watching processes. A
 * request goes from visit() into queue_, out through poll(), which opens its entry in answers_,
 * and back through respond(), which fills that entry in. Handlers and test calls share one mutex
 * and one condition variable, so a change that can end a wait must be followed by a notify. In the
 * proxy, an acceptor thread starts one pump thread per connection, and a generation counter tells
 * those threads when to cut.
 */
#include "fault/fault_service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "test_support/files.hpp"
#include "test_support/proc.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace wendlo::fault {

using namespace std::chrono_literals;

// ---- service ----------------------------------------------------------------------------------

FaultService::FaultService() {
  httpd::Options o;
  o.maxBodyBytes = 64 << 20;
  auto s = httpd::Server::listen(
      "127.0.0.1", 0, [this](const httpd::Request& r) { return handle(r); }, o);
  if (s) server_ = std::move(*s);
}

FaultService::~FaultService() {
  {
    // The lock is dropped before stop() because a handler woken from its wait must take mu_ again
    // before it can return.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
}

void FaultService::dropHeldPolls() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag: each held poll compares it with the value it saw at its start,
    // so nothing has to be reset and later polls are unaffected.
    ++dropped_;
  }
  cv_.notify_all();
}

void FaultService::holdPolls(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

std::string FaultService::visit(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  std::string id = "v" + std::to_string(++seq_);
  json::Ordered r = json::Ordered::object();
  r["id"] = id;
  r["method"] = method;
  r["path"] = path;
  r["query"] = "";
  r["headers"] = json::Ordered::object();
  r["body_b64"] = "";
  queue_.emplace_back(id, json::encode(r));
  cv_.notify_all();
  return id;
}

bool FaultService::waitAnswered(const std::vector<std::string>& ids,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // An id not handed out yet has no entry and counts as unanswered; an empty list is true at once.
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& id : ids) {
      auto it = answers_.find(id);
      if (it == answers_.end() || !it->second.accepted) return false;
    }
    return true;
  });
}

bool FaultService::waitAttempts(const std::vector<std::string>& ids, int attempts,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& id : ids) {
      auto it = answers_.find(id);
      if (it == answers_.end() || it->second.attempts < attempts) return false;
    }
    return true;
  });
}

Answer FaultService::answer(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = answers_.find(id);
  return it == answers_.end() ? Answer{} : it->second;
}

std::vector<std::string> FaultService::unanswered() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, a] : answers_) {
    // Ids still in queue_ have no entry here, and a rejected post already counts as an attempt, so
    // neither kind is listed.
    if (a.attempts == 0) out.push_back(id);
  }
  return out;
}

void FaultService::pollFaults(std::vector<PollFault> faults) {
  std::lock_guard lock(mu_);
  faults_.insert(faults_.end(), faults.begin(), faults.end());
  // A release() left over from an earlier hang would otherwise end the next Hang at once.
  released_ = false;
}

bool FaultService::pollFaultsUsed() const {
  std::lock_guard lock(mu_);
  // True once the last fault is taken, which can be before its reply goes out: a Slow or Hang poll
  // may still be waiting.
  return faults_.empty();
}

void FaultService::rejectAnswers(int n, int status) {
  std::lock_guard lock(mu_);
  rejectLeft_ = n;
  rejectStatus_ = status;
}

void FaultService::slowAnswers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answerDelay_ = delay;
}

void FaultService::pauseHandOut(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  // A held poll's predicate reads paused_; without this wake-up, queued requests would sit until
  // the hold ran out.
  cv_.notify_all();
}

void FaultService::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

bool FaultService::waitPollAfterHang(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // hangPoll_ is the number of the poll that hung, 0 if none has. If poll 7 hangs, the start of
  // poll 8 makes this true.
  return cv_.wait_for(lock, limit, [&] { return hangPoll_ > 0 && polls_ > hangPoll_; });
}

int FaultService::polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}
int FaultService::heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}
int FaultService::purges() const {
  std::lock_guard lock(mu_);
  return purges_;
}

httpd::Response FaultService::handle(const httpd::Request& req) {
  const std::string path(req.path());
  if (req.header("Authorization") != "Bearer fault-token") {
    return httpd::Response::json(401, R"({"error":"unauthorized"})");
  }
  // poll() and respond() lock mu_ themselves and std::mutex is not recursive, so they must be
  // called before the lock below is taken.
  if (req.method == "GET" && path == "/api/tunnel/poll") return poll();
  if (req.method == "POST" && path == "/api/tunnel/respond") return respond(req);
  std::lock_guard lock(mu_);
  if (path == "/api/tunnel/heartbeat") {
    ++heartbeats_;
    return httpd::Response::json(200, R"({"ok":true})");
  }
  if (path == "/api/tunnel/invalidate") {
    ++purges_;
    return httpd::Response::json(200, "{}");
  }
  if (path.starts_with("/api/projects")) return httpd::Response::json(200, "{}");
  return httpd::Response::text(404, "not found\n");
}

httpd::Response FaultService::poll() {
  std::unique_lock lock(mu_);
  ++polls_;
  // Wakes waitPollAfterHang(), which has to see this poll even if it goes on to draw a fault.
  cv_.notify_all();
  std::optional<PollFault> fault;
  if (!faults_.empty()) {
    fault = faults_.front();
    faults_.pop_front();
  }
  if (fault) {
    switch (*fault) {
      case PollFault::Status503:
        return httpd::Response::text(503, "service unavailable\n");
      case PollFault::Status401:
        return httpd::Response::json(401, R"({"error":"token revoked"})");
      case PollFault::Garbage:
        return httpd::Response::json(200, "{\"requests\": [ <html>oops");
      case PollFault::Oversized: {
        // Valid JSON, but longer than the client reads: the cut document does not decode.
        std::string big = R"({"requests": [], "pad": ")" + std::string(9 << 20, 'x') + "\"}";
        return httpd::Response::json(200, std::move(big));
      }
      case PollFault::Slow:
        cv_.wait_for(lock, 4s, [&] { return stopping_; });
        // Leaves the switch for the normal path below, so a slow poll can still carry requests.
        break;
      case PollFault::Hang:
        hangPoll_ = polls_;
        // The daemon's poll client gives up after 35 s; this end waits a little longer.
        cv_.wait_for(lock, 45s, [&] { return stopping_ || released_; });
        return httpd::Response::json(200, R"({"requests": []})");
    }
  }
  // A newer poll means this one's connection is gone (the daemon polls one at a time): requests
  // go to the newest poll only, as the service hands them to the device's current poll.
  const int mine = polls_, droppedAtStart = dropped_;
  cv_.wait_for(lock, hold_, [&] {
    return stopping_ || polls_ != mine || dropped_ != droppedAtStart ||
           (!paused_ && !queue_.empty());
  });
  // Checked before anything leaves the queue. If poll 5 is held when poll 6 arrives, polls_ is 6,
  // poll 5 returns empty and the requests stay for poll 6.
  if (polls_ != mine || dropped_ != droppedAtStart) {
    return httpd::Response::json(200, R"({"requests": []})");
  }
  std::string body = R"({"requests": [)";
  int n = 0;
  // At most 20 requests go out per poll: with 25 queued, 5 wait for the next one. paused_ is
  // tested again because the wait may have ended by timeout.
  while (!paused_ && !queue_.empty() && n < 20) {
    auto [id, text] = std::move(queue_.front());
    queue_.pop_front();
    // Creates an empty entry, without which respond() would answer 404 for this id.
    answers_[id];  // handed out
    if (n++) body += ",";
    body += text;
  }
  body += "]}";
  return httpd::Response::json(200, body);
}

httpd::Response FaultService::respond(const httpd::Request& req) {
  auto doc = json::parse(req.body);
  std::string id, body;
  // Fields that are missing or of the wrong type keep these defaults; without a known id the post
  // gets a 404 and is not recorded.
  int status = 0;
  if (doc && doc->is_object()) {
    if (auto* v = json::find(*doc, "id"); v && v->is_string()) id = v->get<std::string>();
    if (auto* v = json::find(*doc, "status"); v && v->is_number_integer()) status = v->get<int>();
    if (auto* v = json::find(*doc, "body_b64"); v && v->is_string()) {
      body = base64::decode(v->get<std::string>()).value_or("<bad base64>");
    }
  }
  std::unique_lock lock(mu_);
  // The wait gives up mu_, so polls and other posts go on during the delay.
  if (answerDelay_ > 0ms) cv_.wait_for(lock, answerDelay_, [&] { return stopping_; });
  auto it = answers_.find(id);
  if (it == answers_.end()) return httpd::Response::json(404, R"({"error":"unknown request"})");
  it->second.attempts++;
  it->second.status = status;
  it->second.body = body;
  // Counted per post, not per id: with 2 left, one id posted twice is rejected both times and ends
  // with attempts 2 and accepted false.
  if (rejectLeft_ > 0) {
    --rejectLeft_;
    cv_.notify_all();
    return httpd::Response::json(rejectStatus_, R"({"error":"rejected"})");
  }
  it->second.accepted = true;
  cv_.notify_all();
  return httpd::Response::json(200, "{}");
}

// ---- proxy ------------------------------------------------------------------------------------

namespace {

void closeWithReset(int fd) {
  // Lingering on with a zero timeout makes close() drop unsent data and send a reset instead of an
  // orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

int connectLocal(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t backend, std::string address)
    : backend_(backend), address_(std::move(address)) {
  openListener();
  // Started after openListener(), so port() is set before the constructor returns, if the bind
  // worked.
  acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
}

FaultProxy::~FaultProxy() {
  acceptor_.request_stop();
  // Once the acceptor is joined, nothing can add to conns_ any more.
  acceptor_.join();
  std::vector<std::jthread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  // All threads are told to stop before clear() joins them one by one, so their poll timeouts of
  // up to 50 ms overlap instead of adding up.
  for (auto& t : conns) t.request_stop();
  conns.clear();
  if (int fd = listener_.exchange(-1); fd >= 0) ::close(fd);
}

bool FaultProxy::openListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the same port be bound again after Down while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // port_ is 0 on the first call, so the kernel picks a port; keeping it makes later calls reopen
  // the same one and clients' addresses stay valid.
  port_ = ntohs(a.sin_port);
  listener_ = fd;
  return true;
}

void FaultProxy::setMode(Mode m) {
  mode_ = m;
  if (m != Mode::Pass) generation_++;  // cuts every open connection
}

void FaultProxy::acceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    Mode m = mode_;
    int lfd = listener_;
    if (m == Mode::Down) {
      // With the listener closed, new connections are refused; in Reset mode it stays open and
      // they are accepted, then reset.
      if (lfd >= 0) ::close(listener_.exchange(-1));
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (lfd < 0) {
      if (!openListener()) std::this_thread::sleep_for(50ms);
      continue;
    }
    pollfd p{lfd, POLLIN, 0};
    // The 50 ms limit brings the loop back to check for a stop or a new mode.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Read again because the mode may have changed during the poll above.
    if (mode_ != Mode::Pass) {
      closeWithReset(c);
      continue;
    }
    std::lock_guard lock(mu_);
    std::uint64_t gen = generation_;
    conns_.emplace_back([this, c, gen](std::stop_token cst) { pump(c, gen, cst); });
  }
}

// Owns both descriptors and closes them on every way out.
void FaultProxy::pump(int client, std::uint64_t generation, std::stop_token st) {
  int server = connectLocal(backend_);
  if (server < 0) {
    closeWithReset(client);
    return;
  }
  char buf[64 * 1024];
  bool open = true;
  while (open && !st.stop_requested()) {
    if (generation_ != generation) {
      closeWithReset(client);
      closeWithReset(server);
      return;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : server, to = i == 0 ? server : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // The end of either direction closes both; a half-closed connection is not kept going.
      if (n <= 0) {
        open = false;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could
        // kill the test. A send may take only part: of 65536 bytes with 40000 taken, the next
        // round sends 25536.
        ssize_t w = ::send(to, buf + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
  }
  ::close(client);
  ::close(server);
}

// ---- /proc ------------------------------------------------------------------------------------

ProcStats procStats(pid_t pid) {
  ProcStats s;
  const std::string who = std::to_string(pid);
  if (auto rss = test::procStatusNumber(who, "VmRSS")) s.rssKB = static_cast<long>(*rss);
  if (auto threads = test::procStatusNumber(who, "Threads")) s.threads = static_cast<int>(*threads);
  if (DIR* d = ::opendir(("/proc/" + who + "/fd").c_str())) {
    // Counting starts only once the directory is open, so -1 means it could not be read.
    s.fds = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++s.fds;
    }
    ::closedir(d);
  }
  return s;
}

pid_t firstChild(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c = -1;
  in >> c;
  // Without children there is nothing to read, and a process that is gone has no file; both fail
  // the stream.
  return in ? c : -1;
}

std::vector<pid_t> processesWith(const std::string& text) {
  std::vector<pid_t> out;
  for (long pid : test::procPids()) {
    // The kernel separates arguments with NUL bytes, so text spanning two arguments with a space
    // between them does not match.
    if (test::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(text) !=
        std::string::npos) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  return out;
}

}  // namespace wendlo::fault
