#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/signals/signals.hpp"
#include "platform/signals/signals_internal.hpp"

namespace wendlo::platform {
namespace {

struct Hooks {
  std::mutex m;
  std::condition_variable cv;
  std::map<int, std::function<void()>> fns;
  std::multiset<int> running;  // hooks whose function is being called right now, once per call
  int next = 0;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// The hook this thread is calling, so that a hook may remove itself from inside its own call.
thread_local int callingHere = 0;

}  // namespace

bool deliverInterrupt() {
  auto& h = hooks();
  std::unique_lock lock(h.m);
  std::vector<int> ids;
  ids.reserve(h.fns.size());
  for (const auto& [id, fn] : h.fns) ids.push_back(id);
  bool taken = false;
  for (int id : ids) {
    auto it = h.fns.find(id);
    if (it == h.fns.end()) continue;  // removed while an earlier hook ran
    // A copy: the hook may remove itself, and its entry with it, while this runs.
    auto fn = it->second;
    h.running.insert(id);
    lock.unlock();
    const int outer = std::exchange(callingHere, id);
    fn();
    callingHere = outer;
    lock.lock();
    h.running.erase(h.running.find(id));
    h.cv.notify_all();
    taken = true;
  }
  return taken;
}

InterruptHook::InterruptHook(std::function<void()> fn) {
  auto& h = hooks();
  std::lock_guard lock(h.m);
  if (h.fns.empty()) setInterruptHandlers(true);
  id_ = ++h.next;
  h.fns[id_] = std::move(fn);
}

InterruptHook::~InterruptHook() {
  auto& h = hooks();
  std::unique_lock lock(h.m);
  h.fns.erase(id_);
  // What the function uses may go away with the hook, so calls in progress end first; a call on
  // this very thread (the hook removing itself) cannot, and is not waited for.
  const std::size_t own = callingHere == id_ ? 1 : 0;
  h.cv.wait(lock, [&] { return h.running.count(id_) <= own; });
  // With no hook left, an interrupt does what it does in any program again.
  if (h.fns.empty()) setInterruptHandlers(false);
}

}  // namespace wendlo::platform
