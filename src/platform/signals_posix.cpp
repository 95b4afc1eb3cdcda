#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/signals_internal.hpp"

namespace wendlo::platform {
namespace {

int wakePipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(wakePipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void installInterruptHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe(wakePipe) != 0) return;
    ::fcntl(wakePipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(wakePipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);
    // The signal handler only writes a byte; this thread turns it into hook calls.
    std::thread([] {
      char buf[16];
      for (;;) {
        ssize_t n = ::read(wakePipe[0], buf, sizeof buf);
        if (n > 0) {
          deliverInterrupt();
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

}  // namespace wendlo::platform
