// The floor of the relay benchmark: the least a device can do to answer visitor requests through
// the tunnel protocol, measured beside the daemon in the same run. One thread, one poll()
// loop, plain HTTP/1.1 with keep-alive: one connection long-polls GET /api/tunnel/poll, up to
// SLOTS others post answers to POST /api/tunnel/respond. Answers come from memory: each file is
// read and base64-encoded once at start, so a request costs only the protocol. Requests beyond
// the free posting connections wait in a queue; no poll is made while 64 or more are waiting.
//
//   floor HOST PORT TOKEN SLOTS FILE...   (FILE is answered for the path "/" + its base name)
//
// Built by bench/relay/run; Linux only; ends on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

std::string base64(std::string_view in) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int dial(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("floor: connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Writes all of the pieces (blocking).
bool sendAll(int fd, std::vector<iovec> v) {
  std::size_t at = 0;
  while (at < v.size()) {
    msghdr m{};
    m.msg_iov = v.data() + at;
    m.msg_iovlen = v.size() - at;
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    auto k = static_cast<std::size_t>(n);
    while (at < v.size() && k >= v[at].iov_len) k -= v[at++].iov_len;
    if (at < v.size()) {
      v[at].iov_base = static_cast<char*>(v[at].iov_base) + k;
      v[at].iov_len -= k;
    }
  }
  return true;
}

// One keep-alive connection that reads one reply at a time.
struct Conn {
  const char* host;
  int port;
  int fd = -1;
  bool busy = false;
  std::string in;
  // Reads what is there; true once a whole reply (headers and Content-Length bytes) has arrived,
  // which is then in `body`.
  bool readReply(std::string& body) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 && !busy && in.empty()) {
      // The service closed a kept-alive connection that had nothing to do: open a new one.
      close(fd);
      fd = dial(host, port);
      return false;
    }
    if (n <= 0) {
      std::fprintf(stderr, "floor: the service closed a connection in the middle of a call\n");
      std::exit(1);
    }
    in.append(buf, static_cast<std::size_t>(n));
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t len = 0;
    if (auto cl = in.find("Content-Length:"); cl != std::string::npos && cl < end) {
      len = std::strtoul(in.c_str() + cl + 15, nullptr, 10);
    }
    if (in.size() < end + 4 + len) return false;
    if (in.compare(9, 3, "200") != 0) {
      std::fprintf(stderr, "floor: the service answered %.12s\n", in.c_str());
      std::exit(1);
    }
    body.assign(in, end + 4, len);
    in.erase(0, end + 4 + len);
    return true;
  }
};

struct Job {
  std::string id;
  const std::string* tail;  // the answer after its id
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: floor HOST PORT TOKEN SLOTS FILE...\n");
    return 2;
  }
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string token = argv[3];
  const int slots = std::atoi(argv[4]);
  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGTERM, [](int) { stop = 1; });

  std::map<std::string, std::string, std::less<>> tails;  // path -> answer JSON after the id
  for (int i = 5; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string name = argv[i];
    name = "/" + name.substr(name.rfind('/') + 1);
    tails[name] =
        "\",\"status\":200,\"headers\":{\"Content-Type\":\"application/octet-stream\","
        "\"Content-Length\":\"" +
        std::to_string(data.size()) + "\"},\"body_b64\":\"" + base64(data) + "\"}";
  }
  const std::string missing = "\",\"status\":404,\"headers\":{},\"body_b64\":\"\"}";
  const std::string pollReq = "GET /api/tunnel/poll HTTP/1.1\r\nHost: " + std::string(host) +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  const std::string postHead = "POST /api/tunnel/respond HTTP/1.1\r\nHost: " + std::string(host) +
                               "\r\nAuthorization: Bearer " + token +
                               "\r\nContent-Type: application/json\r\nContent-Length: ";

  std::vector<Conn> conns(static_cast<std::size_t>(slots) + 1);  // [0] polls, the rest post
  for (auto& c : conns) {
    c.host = host;
    c.port = port;
    c.fd = dial(host, port);
  }
  std::deque<Job> queue;
  std::vector<pollfd> pfds(conns.size());
  std::string body;
  while (!stop) {
    Conn& p = conns[0];
    if (!p.busy && queue.size() < 64) {
      if (!sendAll(p.fd, {{const_cast<char*>(pollReq.data()), pollReq.size()}})) return 1;
      p.busy = true;
    }
    for (std::size_t i = 1; i < conns.size() && !queue.empty(); ++i) {
      Conn& c = conns[i];
      if (c.busy) continue;
      Job& j = queue.front();
      std::string head =
          postHead + std::to_string(7 + j.id.size() + j.tail->size()) + "\r\n\r\n{\"id\":\"" + j.id;
      if (!sendAll(c.fd, {{head.data(), head.size()},
                          {const_cast<char*>(j.tail->data()), j.tail->size()}})) {
        return 1;
      }
      c.busy = true;
      queue.pop_front();
    }
    for (std::size_t i = 0; i < conns.size(); ++i) pfds[i] = {conns[i].fd, POLLIN, 0};
    if (poll(pfds.data(), pfds.size(), 500) < 0) continue;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!conns[i].readReply(body)) continue;
      conns[i].busy = false;
      if (i != 0) continue;
      // Each record starts with its id, and its path follows its method.
      for (std::size_t at = 0; (at = body.find("{\"id\":\"", at)) != std::string::npos;) {
        at += 7;
        std::size_t idEnd = body.find('"', at);
        std::size_t path = body.find("\"path\":\"", idEnd);
        if (idEnd == std::string::npos || path == std::string::npos) break;
        path += 8;
        std::string_view name(body.data() + path, body.find('"', path) - path);
        auto t = tails.find(name);
        queue.push_back({body.substr(at, idEnd - at), t == tails.end() ? &missing : &t->second});
        at = path;
      }
    }
  }
  return 0;
}
