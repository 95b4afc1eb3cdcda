// A bounded blocking FIFO queue.
//
// push blocks while the queue is full and pop while it is empty; both give up when their context is
// done. close() wakes everyone: later pushes fail, pops drain what is left and then fail. All
// members are safe from any thread. Each push wakes one waiting pop and each pop one waiting push,
// so that a queue with several consumers does not wake them all for every item.
#pragma once

#include <condition_variable>
#include <deque>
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
    std::unique_lock lock(m_);
    if (!waitCtx(ctx, notFull_, lock, std::nullopt, [&] { return closed_ || q_.size() < cap_; }) ||
        closed_) {
      return false;
    }
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> pop(const Context& ctx) {
    std::unique_lock lock(m_);
    if (!waitCtx(ctx, notEmpty_, lock, std::nullopt, [&] { return closed_ || !q_.empty(); }) ||
        q_.empty()) {
      return std::nullopt;
    }
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable std::mutex m_;
  // A waiter woken by notify_one always finds its condition true or leaves nothing behind: the
  // waits re-check under the lock and give up only when the condition is false.
  std::condition_variable_any notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace wendlo
