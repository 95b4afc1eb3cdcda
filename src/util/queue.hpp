// A bounded blocking FIFO queue.
//
// push blocks while the queue is full and pop while it is empty; both give up when their context is
// done. close() wakes everyone: later pushes fail, pops drain what is left and then fail. All
// members are safe from any thread. Each push wakes one waiting pop and each pop one waiting push,
// outside the lock, so that a queue with several consumers neither wakes them all for every item
// nor makes the one it wakes wait for the lock; a call that need not wait registers no
// cancellation callback.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "util/context.hpp"

namespace wendlo {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // False when the context ended first or the queue was closed.
  bool push(const Context& ctx, T v) {
    std::unique_ptr<Context::CancelCallback> wake;  // released after the lock below
    std::unique_lock lock(m_);
    if (!await(ctx, lock, notFull_, wake, [&] { return closed_ || q_.size() < cap_; }) || closed_) {
      return false;
    }
    q_.push_back(std::move(v));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> pop(const Context& ctx) {
    std::unique_ptr<Context::CancelCallback> wake;
    std::unique_lock lock(m_);
    if (!await(ctx, lock, notEmpty_, wake, [&] { return closed_ || !q_.empty(); }) || q_.empty()) {
      return std::nullopt;
    }
    T v = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }

 private:
  // Waits with `lock` held until ready() holds (true) or ctx is done (false). The cancellation
  // callback is registered without the lock (it may run at once) and wakes the waiters under the
  // lock, so a cancellation between the check and the wait is not missed. A waiter woken by
  // notify_one finds its condition true, or someone else has used it: either way nothing is left
  // for another waiter that would need the wake-up.
  template <class Ready>
  bool await(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             std::unique_ptr<Context::CancelCallback>& wake, Ready ready) {
    if (ready()) return true;
    lock.unlock();
    wake = ctx.onCancel([this, &cv] {
      std::lock_guard l(m_);
      cv.notify_all();
    });
    lock.lock();
    const auto deadline = ctx.deadline();
    while (!ready()) {
      if (ctx.done()) return false;
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
    return true;
  }

  const size_t cap_;
  mutable std::mutex m_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace wendlo
