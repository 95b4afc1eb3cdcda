#include <fcntl.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/signals/signals_internal.hpp"

namespace wendlo::platform {
namespace {

int wakePipe[2] = {-1, -1};

// No signal has the number 0: it tells the listener to end.
constexpr char kStop = 0;

void onSignal(int sig) {
  int saved = errno;
  char b = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(wakePipe[1], &b, 1);
  errno = saved;
}

// The signal handler only writes the signal's number into the pipe; this thread turns it into
// hook calls. It is started with the first hook and ends with the program: the destructor (run
// among the statics at exit, after the last hook has gone with its owner) tells it to end and
// joins it. It only waits on the pipe, so that is as long as the last hook call takes.
class Listener {
 public:
  Listener() {
    if (::pipe(wakePipe) != 0) return;
    ::fcntl(wakePipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(wakePipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);
    thread_ = std::thread([] {
      char sig = 0;
      for (;;) {
        ssize_t n = ::read(wakePipe[0], &sig, 1);
        if (n > 0 && sig == kStop) return;
        if (n > 0) {
          // It came in while the last hook was going away. The handler is gone with it, so the
          // signal sent again has its default effect, as if no hook had ever been.
          if (!deliverInterrupt()) ::kill(::getpid(), sig);
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    });
  }
  ~Listener() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A hook ended the program from its own call: this very thread runs the exit and is ending
      // with the process, so there is nothing to wait for.
      thread_.detach();
      return;
    }
    // The pipe has room: the listener drains it as it goes, and a handler's byte that did not fit
    // would have been dropped, not queued in front of this one.
    while (::write(wakePipe[1], &kStop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

}  // namespace

void setInterruptHandlers(bool on) {
  static Listener listener;
  if (!listener.running()) return;
  struct sigaction sa {};
  sa.sa_handler = on ? onSignal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace wendlo::platform
