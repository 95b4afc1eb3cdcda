// The start of a child, from fork to exec, and its report of a failed step. Between fork and exec
// only async-signal-safe calls are allowed: the child of a threaded program may find any lock
// held by a thread that no longer exists there.
#include <sys/syscall.h>
#include <unistd.h>
#include <csignal>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <iterator>

#include "platform/base/os_error.hpp"
#include "platform/process/process_posix.hpp"

namespace wendlo::platform::detail {

namespace {

// Writes all of buf; for the child between fork and exec (async-signal-safe).
void writeAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// What the error pipe reports, by StartStage.
constexpr const char* kStages[] = {"start", "setpgid", "redirect", "chdir", "exec", "fork"};

}  // namespace

void failStart(int errFd, StartStage stage) {
  int err[2] = {stage, errno};
  writeAll(errFd, err, sizeof err);
  ::_exit(127);
}

void closeFrom(int lo, int hi) {
  if (lo > hi) return;
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0) == 0) {
    return;
  }
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = lo; fd <= hi && fd < max; ++fd) ::close(fd);
}

void childMain(const char* path, char* const* argv, char* const* envp, const char* dir,
               pid_t deathParent, int nullFd, int inFd, int outFd, int logFd, int errFd) {
#if defined(__linux__)
  if (deathParent != 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (::getppid() != deathParent) ::_exit(127);
  }
#else
  (void)deathParent;
#endif
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  int out = outFd >= 0 ? outFd : (logFd >= 0 ? logFd : nullFd);
  if (::dup2(inFd >= 0 ? inFd : nullFd, 0) < 0 || ::dup2(out, 1) < 0 ||
      ::dup2(logFd >= 0 ? logFd : nullFd, 2) < 0) {
    failStart(errFd, kStageRedirect);
  }
  // Descriptors of this program that lack close-on-exec (listening sockets among them) must not
  // leak into the child; the error pipe stays until exec closes it.
  closeFrom(3, errFd - 1);
  closeFrom(errFd + 1, 0x7fffffff);
  if (dir && ::chdir(dir) != 0) failStart(errFd, kStageChdir);
  ::execve(path, argv, envp);
  failStart(errFd, kStageExec);
}

Result<> awaitStart(int errFd, const std::string& path, const std::string& dir) {
  // End of file on the error pipe means the program runs: exec closed the pipe in the program
  // and a watchdog closes its copy right after starting the program.
  int report[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t r = ::read(errFd, reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == 0) return {};
  constexpr int last = static_cast<int>(std::size(kStages)) - 1;
  int stage = report[0] >= 0 && report[0] <= last ? report[0] : 0;
  std::string what = fmt::format("{} {}", kStages[stage], stage == kStageChdir ? dir : path);
  return fail(osError(what, report[1]));
}

}  // namespace wendlo::platform::detail
