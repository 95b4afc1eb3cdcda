// Signs that the path to the network may have changed under a long-lived connection: the
// system's network-change notifications (Linux: netlink address and route changes; Windows: IP
// interface and address change notifications), resume from sleep (Windows: the suspend/resume
// notification), and a gap between the clock that counts suspended time and the one that does
// not (which both systems keep). Also a reachability probe (a TCP connect) to a named host, and a
// fresh lookup of a name's addresses.
//
// A NetWatch calls its callback on a thread of its own or one of the system's, never after its
// destructor has returned; the callback must be quick and must not destroy the watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/context.hpp"

namespace wendlo::platform {

class NetWatch {
 public:
  enum class Event { Network, Resume };
  using Callback = std::function<void(Event)>;

  // Starts listening. Sources the system does not offer are left out (see sources()).
  static std::unique_ptr<NetWatch> start(Callback cb);
  virtual ~NetWatch() = default;

  // Which sources run, for the log: for example "netlink" or "ip change, power".
  virtual std::string sources() const = 0;
};

// Time the system has spent suspended since it started, as far as its clocks tell (zero where
// they cannot). Grows by the length of each sleep; a caller compares two readings.
std::chrono::nanoseconds suspendedTime();

// True when a TCP connection to host:port (a name is looked up) opens within `timeout` or before
// ctx ends; the connection is closed at once.
bool tcpReachable(const Context& ctx, const std::string& host, std::uint16_t port,
                  std::chrono::milliseconds timeout);

// The addresses `host` names now, as text, from a fresh lookup through the system's resolver (an
// address literal gives itself); empty when the lookup fails or does not end within `timeout` or
// before ctx ends.
std::vector<std::string> lookupAddresses(const Context& ctx, const std::string& host,
                                         std::chrono::milliseconds timeout);

// True when looking `host` up costs no traffic on the network: the hosts file names it, or the
// system's resolver answers from a cache on this machine (Windows' DNS client always does; on
// Linux a resolver listening on a loopback address, such as systemd-resolved, or nscd).
bool lookupIsLocal(const std::string& host);

}  // namespace wendlo::platform
