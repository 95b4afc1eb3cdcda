// The watchdog that leads a contained unit: a forked copy of this program that never execs and
// makes only async-signal-safe calls. It leads the unit's process group, runs the program as its
// own child in that group and watches two things:
//   - `ctl`, its end of a socket pair whose other end only this program holds (close-on-exec, and
//     closed by every forked child before anything else runs). End of file there means this
//     program is gone, however it ended, and the watchdog kills the whole group. A byte 'i' from
//     this program asks it to pass SIGINT on to the program it runs.
//   - its children. It sends the program's wait status over `ctl` once the program has ended. On
//     Linux it is a child subreaper, so processes the program started and left behind become its
//     children, and it keeps watching until none is left; then it ends itself.
// As an extra guard, PR_SET_PDEATHSIG (caught, not fatal) also makes it kill the group.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>

#include "platform/process/process_posix.hpp"

namespace wendlo::platform::detail {

namespace {

// The watchdog's self-pipe, written by its SIGCHLD handler. The watchdog is a process of its own,
// so this global is never shared with anything else.
int gWakeFd = -1;

void onChildSignal(int) {
  int saved = errno;
  char b = 0;
  (void)!::write(gWakeFd, &b, 1);
  errno = saved;
}

// Ends the watchdog's whole group, the watchdog itself included.
void onOwnerGone(int) {
  ::kill(0, SIGKILL);
}

// Closes every descriptor except those in keep.
void closeExcept(const int* keep, int n) {
  int sorted[4];
  for (int i = 0; i < n; ++i) {
    int v = keep[i], j = i;
    for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
    sorted[j] = v;
  }
  int lo = 0;
  for (int i = 0; i < n; ++i) {
    closeFrom(lo, sorted[i] - 1);
    lo = sorted[i] + 1;
  }
  closeFrom(lo, 0x7fffffff);
}

}  // namespace

ssize_t sendNoSignal(int fd, const void* buf, size_t n) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, buf, n, MSG_NOSIGNAL);
#else
  return ::send(fd, buf, n, 0);
#endif
}

void watchdogMain(const char* path, char* const* argv, char* const* envp, const char* dir,
                  pid_t parent, int ctl, int nullFd, int inFd, int outFd, int logFd, int errFd) {
  // The group comes first: the handlers below kill group 0, which must be our own by then.
  if (::setpgid(0, 0) != 0) failStart(errFd, kStageSetpgid);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &sa, nullptr);
  }
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
  sigfillset(&sa.sa_mask);
  sa.sa_handler = onOwnerGone;
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onChildSignal;
  sa.sa_flags = SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) failStart(errFd, kStageStart);
  gWakeFd = wake[1];
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#else
  (void)parent;
#endif
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  pid_t self = ::getpid();
  pid_t child = ::fork();
  if (child < 0) failStart(errFd, kStageFork);
  if (child == 0) {
    childMain(path, argv, envp, dir, self, nullFd, inFd, outFd, logFd, errFd);
  }
  // From here on only the control socket and the self-pipe stay open: the error pipe must reach
  // end of file once the program has started, and the program's output belongs to it alone.
  int keep[3] = {ctl, wake[0], wake[1]};
  closeExcept(keep, 3);

  bool childDone = false;
  for (;;) {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r > 0) {
        if (r == child) {
          childDone = true;
          const char* p = reinterpret_cast<const char*>(&status);
          size_t left = sizeof status;
          while (left > 0) {
            ssize_t w = sendNoSignal(ctl, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            left -= static_cast<size_t>(w);
          }
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD && childDone) ::_exit(0);  // nothing of the unit is left
      break;
    }
    struct pollfd fds[2] = {{ctl, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR: a child changed state
    if (fds[1].revents != 0) {
      char buf[64];
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents != 0) {
      char buf[64];
      ssize_t r = ::recv(ctl, buf, sizeof buf, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) onOwnerGone(0);
      for (ssize_t i = 0; i < r; ++i) {
        if (buf[i] == 'i' && !childDone) ::kill(child, SIGINT);
      }
    }
  }
}

}  // namespace wendlo::platform::detail
