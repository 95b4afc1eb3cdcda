// The link watch's sources: the reachability probe, the suspended-time clock and, on Linux, the
// netlink notice of an address change (in a network namespace of the test's own).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/netwatch.hpp"
#include "platform/process/process.hpp"
#include "test_support/wait.hpp"
#include "util/asio.hpp"

#ifndef _WIN32
#include "test_support/namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace wendlo::platform {
namespace {

using namespace std::chrono_literals;

TEST(NetWatch, ReachableOnlyWhereSomethingListens) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor open(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = open.local_endpoint().port();
  boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closedPort = gone.local_endpoint().port();
  gone.close();
  EXPECT_TRUE(tcpReachable(Context::background(), "127.0.0.1", port, 5s));
  EXPECT_TRUE(tcpReachable(Context::background(), "localhost", port, 5s));
  EXPECT_FALSE(tcpReachable(Context::background(), "127.0.0.1", closedPort, 5s));
  EXPECT_FALSE(tcpReachable(Context::background(), "no-such-host.invalid", port, 5s));
  auto [done, cancel] = Context::background().withCancel();
  cancel();
  EXPECT_FALSE(tcpReachable(done, "127.0.0.1", port, 5s));
}

TEST(NetWatch, LookupGivesTheAddressesNow) {
  const auto bg = Context::background();
  EXPECT_EQ(lookupAddresses(bg, "127.0.0.1", 5s), std::vector<std::string>{"127.0.0.1"});
  const auto local = lookupAddresses(bg, "localhost", 5s);
  EXPECT_TRUE(std::find(local.begin(), local.end(), "127.0.0.1") != local.end() ||
              std::find(local.begin(), local.end(), "::1") != local.end())
      << local.size();
  EXPECT_TRUE(lookupAddresses(bg, "no-such-host.invalid", 5s).empty());
  // The hosts file names localhost everywhere.
  EXPECT_TRUE(lookupIsLocal("LocalHost"));
  auto [done, cancel] = bg.withCancel();
  cancel();
  EXPECT_TRUE(lookupAddresses(done, "localhost", 5s).empty());
}

TEST(NetWatch, SuspendedTimeNeverGoesBack) {
  const auto a = suspendedTime();
  std::this_thread::sleep_for(20ms);
  const auto b = suspendedTime();
  EXPECT_GE(a.count(), 0);
  // Both clocks advance together while the system is awake; allow for rounding.
  EXPECT_GE(b - a, -1ms);
  auto w = NetWatch::start([](NetWatch::Event) {});
  ASSERT_TRUE(w);
}

#ifndef _WIN32
// An address added in a network namespace is announced to a watcher started inside it.
TEST(NetWatch, AddressChangeIsAnnounced) {
  if (::geteuid() != 0 || !lookPath("ip"))
    WENDLO_NO_NAMESPACE("network namespaces need root and ip(8)");
  const std::string ns = "wlwatch" + std::to_string(::getpid());
  auto ip = [](std::vector<std::string> args) {
    return runCapture(Context::background(), {.program = "ip", .args = std::move(args)}, 30s);
  };
  auto made = ip({"netns", "add", ns});
  if (!made || made->exitCode != 0) {
    WENDLO_NO_NAMESPACE("cannot add a network namespace: " + (made ? made->output : ""));
  }
  std::atomic<int> network{0};
  std::unique_ptr<NetWatch> watch;
  // A thread that joins the namespace starts the watcher, whose own thread inherits it.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    watch = NetWatch::start([&](NetWatch::Event e) {
      if (e == NetWatch::Event::Network) ++network;
    });
  }).join();
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->sources(), "netlink");
  EXPECT_EQ(network.load(), 0);
  auto added = ip({"netns", "exec", ns, "ip", "addr", "add", "10.9.9.9/32", "dev", "lo"});
  EXPECT_TRUE(added && added->exitCode == 0);
  EXPECT_TRUE(test::eventually([&] { return network.load() > 0; }, 10s));
  watch.reset();
  (void)ip({"netns", "del", ns});
}
#endif

}  // namespace
}  // namespace wendlo::platform
