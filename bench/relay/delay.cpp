// A TCP proxy that holds every byte for a fixed time in each direction, so the relay benchmark can
// put a round trip between the device and the service on a machine without traffic shaping.
// Each accepted connection gets its own connection to the target; each direction of it has a
// reader (reads as soon as bytes arrive, stamps them) and a writer (sends each piece when its
// time has come), so the delay adds to the transfer time but does not limit the throughput.
//
//   delay PORT_FILE TARGET_PORT ONE_WAY_MS   (listens on 127.0.0.1, writes its port to PORT_FILE,
//                                             forwards to 127.0.0.1:TARGET_PORT)
//
// Built by bench/relay/run; Linux only; ends on SIGINT or SIGTERM, joining all its threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
volatile std::sig_atomic_t stop = 0;

struct Piece {
  Clock::time_point due;
  std::string data;  // empty: the sender closed its side
};

// One direction of a connection.
struct Pump {
  int from, to;
  Clock::duration delay;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Piece> q;
  bool over = false;  // the writer gave up; the reader stops too
  std::jthread reader, writer;

  Pump(int f, int t, Clock::duration d) : from(f), to(t), delay(d) {
    writer = std::jthread([this] { write(); });
    reader = std::jthread([this] { read(); });
  }
  void read() {
    std::string buf(256 * 1024, '\0');
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      std::lock_guard l(mu);
      q.push_back({Clock::now() + delay, n > 0 ? buf.substr(0, static_cast<std::size_t>(n)) : ""});
      cv.notify_one();
      if (n <= 0 || over) return;
    }
  }
  void write() {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return !q.empty(); });
      Piece p = std::move(q.front());
      q.pop_front();
      l.unlock();
      std::this_thread::sleep_until(p.due);
      bool ok = !p.data.empty();
      for (std::size_t at = 0; ok && at < p.data.size();) {
        ssize_t n = send(to, p.data.data() + at, p.data.size() - at, MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
      }
      l.lock();
      if (!ok) {
        over = true;
        shutdown(to, SHUT_WR);
        shutdown(from, SHUT_RD);
        return;
      }
    }
  }
};

struct Link {
  int a, b;
  // Declared after the sockets: the pumps are joined before the sockets close.
  std::unique_ptr<Pump> up, down;
  Link(int x, int y, Clock::duration d)
      : a(x), b(y), up(std::make_unique<Pump>(x, y, d)), down(std::make_unique<Pump>(y, x, d)) {}
  ~Link() {
    shutdown(a, SHUT_RDWR);
    shutdown(b, SHUT_RDWR);
    up.reset();
    down.reset();
    close(a);
    close(b);
  }
};

void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay PORT_FILE TARGET_PORT ONE_WAY_MS\n");
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGTERM, [](int) { stop = 1; });

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 64) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("delay: listen");
    return 1;
  }
  std::ofstream(argv[1]) << ntohs(a.sin_port) << "\n";

  sockaddr_in t{};
  t.sin_family = AF_INET;
  t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  std::list<Link> links;
  while (!stop) {
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (u < 0 || connect(u, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      close(c);
      if (u >= 0) close(u);
      continue;
    }
    nodelay(c);
    nodelay(u);
    links.emplace_back(c, u, delay);
  }
  links.clear();
  close(ls);
  return 0;
}
