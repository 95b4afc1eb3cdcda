// Linux: a netlink socket subscribed to address and route changes, read on a thread of the
// watcher's own that an eventfd wakes for shutdown. Resume is not announced to a user program on
// Linux; the caller notices it through suspendedTime().
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <ctime>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle.hpp"
#include "platform/net/netwatch.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {
namespace {

// The constructor starts the thread only when the socket, its subscription and the eventfd all
// succeeded; otherwise the object exists but never calls back, and sources() is empty.
class NetlinkWatch final : public NetWatch {
 public:
  explicit NetlinkWatch(Callback cb) : cb_(std::move(cb)) {
    fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (fd_) {
      sockaddr_nl a{};
      a.nl_family = AF_NETLINK;
      a.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.reset();
    }
    // poll cannot wait on a jthread's stop request, so shutdown needs a descriptor of its own.
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_ && stop_) thread_ = std::jthread([this] { loop(); });
  }
  // The write makes stop_ readable and wakes poll; the join then waits out a callback in progress.
  ~NetlinkWatch() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }
  std::string sources() const override { return thread_.joinable() ? "netlink" : ""; }

 private:
  void loop() {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Looked at before the socket, so changes that arrive together with the stop signal cause no
      // callback.
      if (p[1].revents) return;
      bool changed = false;
      // The socket does not block, so this reads until nothing is queued. One new address and
      // three new routes, if queued together, give one callback rather than four.
      for (;;) {
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n <= 0) break;  // drained (or overrun: something changed anyway)
        // One read can hold several messages; NLMSG_NEXT also takes each one's length off n, which
        // is how NLMSG_OK finds the end.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
          switch (h->nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
              changed = true;
              break;
            default:
              break;
          }
        }
      }
      if (changed) cb_(Event::Network);
    }
  }

  Callback cb_;
  UniqueFd fd_, stop_;  // closed after the thread has ended
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<NetWatch> NetWatch::start(Callback cb) {
  return std::make_unique<NetlinkWatch>(std::move(cb));
}

bool lookupIsLocal(const std::string& host) {
  auto words = [](const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string w; in >> w;) out.push_back(std::move(w));
    return out;
  };
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    auto w = words(line);
    if (w.size() > 1 && std::any_of(w.begin() + 1, w.end(), [&](const std::string& name) {
          return equalFoldASCII(name, host);
        })) {
      return true;
    }
  }
  std::error_code ec;
  if (std::filesystem::exists("/run/nscd/socket", ec) ||
      std::filesystem::exists("/var/run/nscd/socket", ec)) {
    return true;
  }
  std::ifstream conf("/etc/resolv.conf");
  int servers = 0, loopback = 0;
  for (std::string line; std::getline(conf, line);) {
    auto w = words(line);
    if (w.size() < 2 || w[0] != "nameserver") continue;
    ++servers;
    if (w[1].rfind("127.", 0) == 0 || w[1] == "::1") ++loopback;
  }
  // One server elsewhere is enough for false, since queries may go to it: two servers, one of them
  // on loopback, compare 1 with 2. Without a nameserver line the answer is false too.
  return servers > 0 && loopback == servers;
}

std::chrono::nanoseconds suspendedTime() {
  timespec boot{}, mono{};
  // Only the first clock counts suspended time: 10 h against 8 h is 2 h asleep. It is read first,
  // so without any sleep the difference can fall just below zero, hence the clamp at the end.
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_MONOTONIC, &mono) != 0) {
    return {};
  }
  auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // Read one after the other, the two differ by a little even without any sleep.
  return std::max(std::chrono::nanoseconds{}, ns(boot) - ns(mono));
}

}  // namespace wendlo::platform
