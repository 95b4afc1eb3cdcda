#include <fcntl.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/signals_internal.hpp"

namespace wendlo::platform {
namespace {

int wakePipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  char b = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(wakePipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void setInterruptHandlers(bool on) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe(wakePipe) != 0) return;
    ::fcntl(wakePipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(wakePipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);
    // The signal handler only writes the signal's number; this thread turns it into hook calls.
    std::thread([] {
      char sig = 0;
      for (;;) {
        ssize_t n = ::read(wakePipe[0], &sig, 1);
        if (n > 0) {
          // It came in while the last hook was going away. The handler is gone with it, so the
          // signal sent again has its default effect, as if no hook had ever been.
          if (!deliverInterrupt()) ::kill(::getpid(), sig);
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    }).detach();
  });
  if (wakePipe[1] < 0) return;
  struct sigaction sa {};
  sa.sa_handler = on ? onSignal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace wendlo::platform
