// What the fault tests share: the stand-in service's settings for driving the real daemon, the
// daemon's configuration and process, a TCP proxy in front of the service that can reset
// connections or vanish, and what /proc tells about the daemon.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "test_support/standin_service.hpp"

namespace wendlo::fault {

// The stand-in service as these tests run it: calls need the daemon's token, answers may be large,
// and polls with nothing to hand out are held 300 ms.
class FaultService : public test::StandInService {
 public:
  FaultService() : StandInService(Options{.token = "fault-token", .maxBodyBytes = 64 << 20}) {
    holdPolls(std::chrono::milliseconds(300));
  }
};
using test::PollFault;
using Answer = test::Post;

// Forwards TCP connections to a local port or a Unix socket; can reset them all or stop listening
// for a while.
class FaultProxy {
 public:
  enum class Mode { Pass, Reset, Down };
  // Listens on `address` (IPv4), on a port the system picks.
  explicit FaultProxy(std::uint16_t backend, std::string address = "127.0.0.1");
  // The same for a backend that listens on the Unix socket `backendSocket`.
  FaultProxy(std::filesystem::path backendSocket, std::string address);
  ~FaultProxy();
  std::uint16_t port() const { return port_; }
  // Reset: open connections are cut and new ones reset at once. Down: the port is closed.
  void setMode(Mode m);

 private:
  bool openListener();
  void acceptLoop(const std::stop_token& st);
  void pump(int client, std::uint64_t generation, const std::stop_token& st);

  int connectBackend() const;

  std::uint16_t backend_ = 0;
  std::filesystem::path backendSocket_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<int> listener_{-1};
  std::atomic<Mode> mode_{Mode::Pass};
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mu_;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// The configuration file of a device paired with `server` (with the token FaultService takes),
// serving `root` as the project "site".
struct DaemonConfig {
  std::string server;
  std::string root;
  bool php = false;
  bool watch = true;
};
std::string configText(const DaemonConfig& c);

// The real daemon as a contained unit, its standard output and error in `log`; ended when this
// ends. `spec` names the program and its arguments; the daemon's home folder is `home` (HOME and
// XDG_CONFIG_HOME point into it, whatever `spec` adds).
class DaemonUnit {
 public:
  DaemonUnit(platform::ProcessSpec spec, const std::filesystem::path& home,
             std::filesystem::path log);
  ~DaemonUnit();
  DaemonUnit(const DaemonUnit&) = delete;
  DaemonUnit& operator=(const DaemonUnit&) = delete;
  // The daemon's own process: the first child of the unit's watchdog (-1 while unknown).
  pid_t pid() const { return pid_; }
  bool running() const { return proc_ && !proc_->exited(); }
  std::string log() const;

 private:
  std::filesystem::path log_;
  std::unique_ptr<platform::Process> proc_;
  pid_t pid_ = -1;
};

// What /proc tells about a process.
struct ProcStats {
  long rssKB = -1;
  int threads = -1;
  int fds = -1;
  int sockets = -1;     // of fds
  int anonInodes = -1;  // of fds: an event loop's poll set, wake-up and timer
  std::string fdKinds;  // "socket 12, pipe 4, /path 1, ...": what the descriptors are
};
ProcStats procStats(pid_t pid);
// The first child of a process (the program a contained unit's watchdog runs), or -1.
pid_t firstChild(pid_t pid);
// Processes whose command line contains `text`.
std::vector<pid_t> processesWith(const std::string& text);

}  // namespace wendlo::fault
