// Inside the POSIX process backend: how a forked child becomes the program and reports a failed
// start (process_start_posix.cpp), and the watchdog that leads a contained unit
// (process_watchdog_posix.cpp). Both run between fork and exec, or in a copy of this program that
// never execs, so everything declared here that runs in a child is async-signal-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.hpp"

namespace wendlo::platform::detail {

// ---- start stages ------------------------------------------------------------------------------

// The step a start failed at, which the child writes to the error pipe together with errno.
enum StartStage : int {
  kStageStart,  // a step of the watchdog's own set-up
  kStageSetpgid,
  kStageRedirect,
  kStageChdir,
  kStageExec,
  kStageFork,
};

// Reports `stage` and errno on `errFd` and ends the child.
[[noreturn]] void failStart(int errFd, StartStage stage);

// Closes the descriptors lo to hi, both included.
void closeFrom(int lo, int hi);

// Becomes the program: the child's signals back to their defaults, its standard input, output
// and error set (where -1 is given, the output goes to `logFd` and the rest to `nullFd`), every
// other descriptor but `errFd` closed, `dir` entered, and the program run. A `deathParent` other
// than 0 ties the child's life to that parent with PR_SET_PDEATHSIG (Linux).
[[noreturn]] void childMain(const char* path, char* const* argv, char* const* envp, const char* dir,
                            pid_t deathParent, int nullFd, int inFd, int outFd, int logFd,
                            int errFd);

// Waits until the child started with `errFd`'s other end has run the program (end of file) or
// reported a failure, which comes back as an error naming the stage and the program, or the
// folder when entering it failed.
Result<> awaitStart(int errFd, const std::string& path, const std::string& dir);

// ---- watchdog ----------------------------------------------------------------------------------

// Leads a contained unit and runs the program in it (childMain's parameters); `parent` is this
// program and `ctl` the watchdog's end of the control socket.
[[noreturn]] void watchdogMain(const char* path, char* const* argv, char* const* envp,
                               const char* dir, pid_t parent, int ctl, int nullFd, int inFd,
                               int outFd, int logFd, int errFd);

// Sends without raising SIGPIPE when the other end is gone.
ssize_t sendNoSignal(int fd, const void* buf, size_t n);

}  // namespace wendlo::platform::detail
