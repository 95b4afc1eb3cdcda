/*
 * Keeps a process-wide, mutex-guarded map of callbacks, which InterruptHook objects fill and
 * empty; deliverInterrupt calls them in ascending id order, so oldest first.
 */
#include <map>
#include <mutex>

#include "platform/signals.hpp"
#include "platform/signals_internal.hpp"

namespace wendlo::platform {
namespace {

std::mutex& hooksMutex() {
  static std::mutex m;
  return m;
}
std::map<int, std::function<void()>>& hooks() {
  static std::map<int, std::function<void()>> h;
  return h;
}

}  // namespace

void deliverInterrupt() {
  std::map<int, std::function<void()>> copy;
  {
    std::lock_guard lock(hooksMutex());
    // Copied so that the callbacks run unlocked: one that creates or destroys a hook would
    // otherwise deadlock on this non-recursive mutex.
    copy = hooks();
  }
  for (auto& [id, fn] : copy) fn();
}

InterruptHook::InterruptHook(std::function<void()> fn) {
  installInterruptHandlers();
  std::lock_guard lock(hooksMutex());
  static int next = 0;
  id_ = ++next;
  hooks()[id_] = std::move(fn);
}

InterruptHook::~InterruptHook() {
  std::lock_guard lock(hooksMutex());
  hooks().erase(id_);
}

}  // namespace wendlo::platform
