#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "php/support.hpp"
#include "platform/process/process.hpp"
#include "platform/signals/signals.hpp"
#include "platform/signals/signals_internal.hpp"
#include "platform/system/env.hpp"
#include "test_support/tempdir.hpp"
#include "util/scope.hpp"

#ifndef _WIN32
#include "test_support/namespaces.hpp"
#endif

using namespace wendlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string ownerPath() {
  const char* dir = std::getenv("WENDLO_BIN_DIR");
  fs::path p = dir ? fs::path(dir) : fs::current_path();
  return pathString(p / ("process_owner" + std::string(platform::executableSuffix())));
}

platform::ProcessSpec ownerSpec(std::vector<std::string> args, bool contain) {
  platform::ProcessSpec spec;
  spec.program = ownerPath();
  spec.args = std::move(args);
  spec.contain = contain;
  spec.hideWindow = true;
  return spec;
}

void killPid(int pid) {
  if (pid <= 0) return;  // 0 and -1 would name whole groups on POSIX
#ifdef _WIN32
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(h, 9);
    CloseHandle(h);
  }
#else
  ::kill(pid, SIGKILL);
#endif
}

#ifndef _WIN32
// The live (not zombie) processes of group `pgid`.
std::vector<int> groupMembers(pid_t pgid) {
  std::vector<int> found;
  const std::vector<long> pids = test::procPids();
  if (pids.empty()) {  // no /proc: only whether the group exists at all
    if (::kill(-pgid, 0) == 0 || errno != ESRCH) found.push_back(-1);
    return found;
  }
  for (long pid : pids) {
    auto st = test::procStat(pid);
    if (st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X') {
      found.push_back(static_cast<int>(pid));
    }
  }
  return found;
}
#endif

}  // namespace

// The owner stands for this program: it starts a contained child, and that child starts a worker
// that does not watch its own parent. Ending the owner abruptly, with no chance to clean up, must
// still end the whole unit; also when the child itself died first and left its worker behind.
TEST(ProcessUnit, NothingOfAContainedUnitOutlivesItsOwner) {
  for (bool childDiesFirst : {false, true}) {
    SCOPED_TRACE(childDiesFirst ? "child killed before its owner" : "owner killed");
    test::TempDir dir;
    fs::path marker = dir.path() / "unit.pids";
    auto owner = platform::Process::start(ownerSpec({"owner", pathString(marker)}, false));
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    int child = 0, worker = 0;
    // Nothing is left running however the checks below end: a leftover would hold the test's
    // output open and keep its runner waiting.
    ScopeExit leaveNothing([&] {
      (*owner)->kill();
      killPid(child);
      killPid(worker);
    });
    // The file appears by a rename; a reader may still find it unreadable for a moment (Wine).
    ASSERT_TRUE(test::eventually(
        [&] {
          std::ifstream in(marker);
          return in >> child >> worker && child > 0 && worker > 0;
        },
        10s))
        << "the contained child did not start its worker";
    EXPECT_TRUE(test::pidAlive(child));
    EXPECT_TRUE(test::pidAlive(worker));
#ifndef _WIN32
    pid_t pgid = ::getpgid(child);
    EXPECT_NE(pgid, ::getpgid(0));
    EXPECT_EQ(::getpgid(worker), pgid);
#endif

    if (childDiesFirst) {
      killPid(child);
      ASSERT_TRUE(test::eventually([&] { return !test::pidAlive(child); }));
      EXPECT_TRUE(test::pidAlive(worker)) << "the worker should outlive its parent";
    }
    (*owner)->kill();  // SIGKILL on POSIX
    EXPECT_TRUE(test::eventually([&] { return !test::pidAlive(child) && !test::pidAlive(worker); }))
        << "a process of the contained unit outlived its owner";
#ifndef _WIN32
    EXPECT_TRUE(test::eventually([&] { return groupMembers(pgid).empty(); }))
        << "the unit's process group still has live members";
#endif
  }
}

#ifndef _WIN32
// Destroying a contained child that still runs, its output captured, ends the unit and waits for
// the threads that watched it: none is left running once the object has gone.
TEST(ProcessUnit, DestroyingARunningChildWaitsForItsThreads) {
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  platform::ProcessSpec spec;
  spec.program = "sleep";
  spec.args = {"60"};
  spec.captureOutput = true;
  // The first start makes the long-lived thread that forks every child; it stays.
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = threads();
    auto p = platform::Process::start(spec);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    const int pid = (*p)->pid();
    EXPECT_GT(threads(), before);
    p->reset();
    EXPECT_FALSE(test::pidAlive(pid));
    if (round == 1) {
      EXPECT_EQ(threads(), before);
    }
  }
}
#endif

TEST(ProcessUnit, InterruptAndExitStatusPassThroughTheUnit) {
#ifdef _WIN32
  GTEST_SKIP() << "SIGINT and signal deaths exist only on POSIX";
#else
  auto spec = ownerSpec({"sleep"}, true);
  spec.interruptible = true;
  auto p = platform::Process::start(spec);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto [early, stopEarly] = Context::background().withTimeout(100ms);
  EXPECT_FALSE((*p)->wait(early).has_value());
  EXPECT_TRUE((*p)->unitRunning());

  (*p)->interrupt();
  auto [ctx, stop] = Context::background().withTimeout(10s);
  auto code = (*p)->wait(ctx);
  ASSERT_TRUE(code.has_value()) << "the interrupt did not reach the program";
  EXPECT_EQ(*code, -1);  // ended by the signal
  EXPECT_TRUE((*p)->exited());
  EXPECT_TRUE(test::eventually([&] { return !(*p)->unitRunning(); }));
  (*p)->interrupt();  // harmless once ended
  (*p)->kill();
#endif
}

// Once a contained unit has ended and been collected, its id is free and may name another
// program's process group; kill() and the destructor must then leave that group alone.
//
// The test hands the freed id to a stranger by choosing the next process id, which would disturb
// every other program in the host's pid namespace: it runs itself again as the first process of
// a pid namespace of its own, where only its own processes take ids.
TEST(ProcessUnit, KillAfterTheUnitEndedSparesAGroupThatReusedItsId) {
#ifdef _WIN32
  GTEST_SKIP() << "process groups exist only on POSIX";
#else
  if (!std::getenv("WENDLO_PID_NAMESPACE")) {
    if (!platform::lookPath("unshare")) WENDLO_NO_NAMESPACE("needs unshare(1)");
    auto self = platform::exePath();
    ASSERT_TRUE(self) << self.error().message();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = test::unshareArgs({"--pid", "--fork", "--mount-proc"});
    args.push_back(*self);
    args.push_back(fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name()));
    auto r = platform::runCapture(
        Context::background(),
        {.program = "unshare", .args = args, .setEnv = {{"WENDLO_PID_NAMESPACE", "1"}}}, 120s);
    ASSERT_TRUE(r) << r.error().message();
    if (r->output.find("[ RUN      ]") == std::string::npos) {
      WENDLO_NO_NAMESPACE("cannot make a pid namespace here: " + r->output);
    }
    EXPECT_EQ(r->exitCode, 0) << r->output;
    EXPECT_NE(r->output.find("[  PASSED  ] 1 test"), std::string::npos) << r->output;
    return;
  }

  auto spec = ownerSpec({"exit"}, true);
  auto p = platform::Process::start(spec);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const pid_t id = (*p)->pid();
  auto [ctx, stop] = Context::background().withTimeout(10s);
  ASSERT_TRUE((*p)->wait(ctx).has_value());

  // A stranger that leads a group with the freed id. The unit is collected in the background, so
  // the id may take a moment to come free.
  pid_t stranger = -1;
  for (int attempt = 0; attempt < 200 && stranger < 0; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << id - 1;
      last.flush();
      ASSERT_TRUE(last) << "cannot choose the next process id in this pid namespace";
    }
    pid_t got = ::fork();
    ASSERT_GE(got, 0);
    if (got == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    if (got == id) {
      ::setpgid(got, got);
      stranger = got;
    } else {
      ::kill(got, SIGKILL);
      ::waitpid(got, nullptr, 0);
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_GT(stranger, 0) << "the freed id " << id << " never came free";

  (*p)->kill();
  p->reset();
  // Had either signalled the stranger's group, SIGKILL would end it before this SIGTERM does.
  ::kill(stranger, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "the group that reused the id was killed";
#endif
}

// Removing a hook waits for a call of it in progress (what the call uses may go away with the
// hook), and a hook may remove itself from inside its own call.
TEST(InterruptHook, RemovalWaitsForACallInProgress) {
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto hook = std::make_unique<platform::InterruptHook>([&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::jthread deliver([] { platform::deliverInterrupt(); });
  ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
  std::atomic<bool> finishedAtRemoval{false};
  std::jthread remover([&] {
    hook.reset();
    finishedAtRemoval = finished.load();
  });
  // Gives the remover time to reach its wait; were it slower, the check below would pass anyway.
  std::this_thread::sleep_for(100ms);
  release = true;
  remover.join();
  EXPECT_TRUE(finishedAtRemoval) << "the hook was removed while its function still ran";

  std::unique_ptr<platform::InterruptHook> self;
  self = std::make_unique<platform::InterruptHook>([&] { self.reset(); });
  EXPECT_TRUE(platform::deliverInterrupt());
  EXPECT_EQ(self, nullptr);
}

// With the last hook gone, an interrupt or a termination request ends the program again instead
// of being swallowed.
TEST(InterruptHook, SignalsEndTheProgramWhenNoHookIsLeft) {
#ifdef _WIN32
  GTEST_SKIP() << "a console control event cannot be aimed at this process alone in a test";
#else
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      {
        platform::InterruptHook h([] {});
      }
      ::raise(sig);  // handled at once: with a handler installed, raise returns
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
  }
#endif
}
