/*
 * Sits between a daemon and its service so that a test can break the connection, and starts and
 * measures the daemon. An acceptor thread gives each connection it keeps a pump thread, which
 * copies bytes both ways to a TCP or Unix-socket backend. The test steers these threads through a
 * shared mode and a generation counter, which they look at between polls of 50 ms. The rest writes
 * the daemon's config, runs it under a home directory of its own and reads process facts from
 * /proc.
 */
#include "fault/support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>

#include "test_support/files.hpp"
#include "test_support/proc.hpp"
#include "test_support/wait.hpp"
#include "util/json.hpp"

namespace wendlo::fault {

using namespace std::chrono_literals;

// ---- proxy ------------------------------------------------------------------------------------

namespace {

// A linger time of zero makes close() send a reset instead of an orderly end, and drops whatever
// is still unsent.
void closeWithReset(int fd) {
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

int connectUnix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path and its terminating NUL must both fit: with the 108 bytes Linux gives sun_path, 107
  // characters pass and 108 are refused.
  if (p.size() >= sizeof a.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t backend, std::string address)
    : backend_(backend), address_(std::move(address)) {
  // Binding comes before the thread starts, so a port picked by the system can be read as soon as
  // the constructor returns.
  openListener();
  acceptor_ = std::jthread([this](const std::stop_token& st) { acceptLoop(st); });
}

FaultProxy::FaultProxy(std::filesystem::path backendSocket, std::string address)
    : backendSocket_(std::move(backendSocket)), address_(std::move(address)) {
  openListener();
  acceptor_ = std::jthread([this](const std::stop_token& st) { acceptLoop(st); });
}

int FaultProxy::connectBackend() const {
  return backendSocket_.empty() ? connectLocal(backend_) : connectUnix(backendSocket_);
}

FaultProxy::~FaultProxy() {
  // The acceptor ends first: once it is joined, nothing can add to conns_ after the swap below.
  acceptor_.request_stop();
  acceptor_.join();
  std::vector<std::jthread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  // All pumps are told to stop before clear() joins them, so their waits of up to 50 ms overlap
  // instead of adding up.
  for (auto& t : conns) t.request_stop();
  conns.clear();
  if (int fd = listener_.exchange(-1); fd >= 0) ::close(fd);
}

bool FaultProxy::openListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  // Reads back the port actually bound. Keeping it in port_ makes a reopening after Mode::Down use
  // the same port, so clients find the proxy where it was.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listener_ = fd;
  return true;
}

// A pump cuts its connection once the counter differs from the value it was started with.
// Returning to Pass leaves the counter alone.
void FaultProxy::setMode(Mode m) {
  mode_ = m;
  if (m != Mode::Pass) generation_++;  // cuts every open connection
}

void FaultProxy::acceptLoop(const std::stop_token& st) {
  while (!st.stop_requested()) {
    Mode m = mode_;
    int lfd = listener_;
    // With the listening socket closed, the kernel itself refuses connections. The exchange leaves
    // -1 behind, which makes the loop reopen the listener later and keeps the destructor from
    // closing the descriptor twice.
    if (m == Mode::Down) {
      if (lfd >= 0) ::close(listener_.exchange(-1));
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (lfd < 0) {
      if (!openListener()) std::this_thread::sleep_for(50ms);
      continue;
    }
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The mode is read again because it may have changed during the poll. In a mode other than
    // Pass and Down, clients are accepted and then reset here.
    if (mode_ != Mode::Pass) {
      closeWithReset(c);
      continue;
    }
    std::lock_guard lock(mu_);
    std::uint64_t gen = generation_;
    conns_.emplace_back([this, c, gen](const std::stop_token& cst) { pump(c, gen, cst); });
  }
}

void FaultProxy::pump(int client, std::uint64_t generation, const std::stop_token& st) {
  int server = connectBackend();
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
      // A hang-up or error also goes on to recv(), whose result of 0 or -1 then ends both
      // directions.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : server, to = i == 0 ? server : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      // send() may take only part: of 65536 bytes it might accept 40000, and the next turn sends
      // the remaining 25536. MSG_NOSIGNAL turns a closed peer into an error rather than a SIGPIPE
      // that would end the test process.
      for (ssize_t off = 0; off < n;) {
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

// ---- daemon -----------------------------------------------------------------------------------

std::string configText(const DaemonConfig& c) {
  json::Ordered project = json::Ordered::object();
  project["slug"] = "site";
  project["root_path"] = c.root;
  project["cache_mode"] = "live";
  project["watch_changes"] = c.watch;
  project["serve_offline"] = false;
  project["sensitive_scan"] = true;
  project["php_enabled"] = c.php;
  json::Ordered doc = json::Ordered::object();
  doc["server"] = c.server;
  doc["device_token"] = "fault-token";
  doc["project"] = std::move(project);
  doc["paired"] = true;
  return json::encode(doc, 2);
}

DaemonUnit::DaemonUnit(platform::ProcessSpec spec, const std::filesystem::path& home,
                       std::filesystem::path log)
    : log_(std::move(log)) {
  // Both variables point into the given home, and they go in front of the caller's own entries.
  spec.setEnv.insert(spec.setEnv.begin(),
                     {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "xdg").string()}});
  spec.outputFile = log_.string();
  auto p = platform::Process::start(spec);
  if (!p) {
    ADD_FAILURE() << "start " << spec.program << ": " << p.error().message();
    return;
  }
  proc_ = std::move(*p);
  // The unit's process id is its watchdog's; the daemon is the watchdog's child.
  test::eventually([&] { return (pid_ = firstChild(proc_->pid())) > 0; }, 10s);
}

DaemonUnit::~DaemonUnit() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);  // a stopped daemon cannot end
  if (proc_) proc_->kill();
}

std::string DaemonUnit::log() const {
  return test::readFile(log_);
}

// ---- /proc ------------------------------------------------------------------------------------

ProcStats procStats(pid_t pid) {
  ProcStats s;
  const std::string who = std::to_string(pid);
  if (auto rss = test::procStatusNumber(who, "VmRSS")) s.rssKB = static_cast<long>(*rss);
  if (auto threads = test::procStatusNumber(who, "Threads")) s.threads = static_cast<int>(*threads);
  const std::string dir = "/proc/" + who + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    // Zeroed only once the directory is open, so a process that has gone keeps the struct's
    // defaults rather than showing no descriptors.
    s.fds = 0;
    s.sockets = 0;
    s.anonInodes = 0;
    std::map<std::string, int> kinds;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++s.fds;
      char target[512];
      // readlink() writes no terminating NUL, so the string is built from the returned length. An
      // unreadable link still counts, under the kind "?".
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      std::string kind = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
      // "socket:[123]", "pipe:[456]": the kind without the inode.
      if (auto bracket = kind.find(":["); bracket != std::string::npos) kind.resize(bracket);
      if (kind == "socket") ++s.sockets;
      if (kind == "anon_inode") ++s.anonInodes;
      ++kinds[kind];
    }
    ::closedir(d);
    // The map sorts by kind, so two pipes and three sockets give "pipe 2, socket 3".
    for (const auto& [kind, count] : kinds) {
      s.fdKinds += (s.fdKinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    }
  }
  return s;
}

// Gives -1 while there is no child or the process is gone, which the DaemonUnit constructor takes
// as a reason to keep polling. The file read lists children of the main thread only.
pid_t firstChild(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c = -1;
  in >> c;
  return in ? c : -1;
}

// The kernel separates arguments in cmdline with NUL bytes, so a text that spans two arguments
// with a space between them matches nothing.
std::vector<pid_t> processesWith(const std::string& text) {
  std::vector<pid_t> out;
  for (long pid : test::procPids()) {
    if (test::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(text) !=
        std::string::npos) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  return out;
}

}  // namespace wendlo::fault
