// A bounded blocking FIFO queue.
//
// push blocks while the queue is full and pop while it is empty; both give up when their context is
// done. close() wakes everyone: later pushes fail, pops drain what is left and then fail. All
// members are safe from any thread.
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
    if (!waitCtx(ctx, cv_, lock, std::nullopt, [&] { return closed_ || q_.size() < cap_; }) ||
        closed_) {
      return false;
    }
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  std::optional<T> pop(const Context& ctx) {
    std::unique_lock lock(m_);
    if (!waitCtx(ctx, cv_, lock, std::nullopt, [&] { return closed_ || !q_.empty(); }) ||
        q_.empty()) {
      return std::nullopt;
    }
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace wendlo
