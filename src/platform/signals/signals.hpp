// Interrupt and termination requests from outside: SIGINT and SIGTERM on POSIX; on Windows the
// console's Ctrl+C, Ctrl+Break, close, log-off and shut-down events.
//
// While an InterruptHook lives, every such request calls its function (on a thread of the hook
// machinery, never inside a signal handler). Hooks may be created and destroyed from any thread;
// destroying one waits for a call of its function in progress, so the function may use what its
// owner destroys right after the hook, and a function may destroy its own hook. While no hook
// lives, such a request has its usual effect: the program ends.
#pragma once

#include <functional>

namespace wendlo::platform {

class InterruptHook {
 public:
  explicit InterruptHook(std::function<void()> fn);
  ~InterruptHook();
  InterruptHook(const InterruptHook&) = delete;
  InterruptHook& operator=(const InterruptHook&) = delete;

 private:
  int id_;
};

}  // namespace wendlo::platform
