// Cancellation context: a stop token plus an optional deadline.
//
// A Context is a cheap value (shared state inside). Children made with withCancel / withDeadline /
// withTimeout are cancelled when their parent is; cancelling a child never touches the parent. A
// context whose deadline has passed counts as done: err() reports Deadline. Waiting helpers wake
// promptly on cancellation and at the deadline. All members are safe to call from any thread.
//
// A child whose use ends with a scope is made with scoped / scopedDeadline / scopedTimeout: it
// cancels itself when it goes out of scope, on every way out, so that nothing started under it
// outlives the scope. withCancel and friends hand the cancel function out instead, for children
// that a task or an object owns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/error.hpp"

namespace wendlo {

using Clock = std::chrono::steady_clock;

class ScopedContext;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context background();

  // A child that can be cancelled on its own through the returned function.
  std::pair<Context, std::function<void()>> withCancel() const;
  // A child whose deadline is the earlier of the parent's and `deadline`.
  std::pair<Context, std::function<void()>> withDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> withTimeout(Clock::duration d) const {
    return withDeadline(Clock::now() + d);
  }
  // The same children, cancelled when the returned object goes out of scope.
  ScopedContext scoped() const;
  ScopedContext scopedDeadline(Clock::time_point deadline) const;
  ScopedContext scopedTimeout(Clock::duration d) const;

  // The token is stopped on cancellation only (not when the deadline passes).
  std::stop_token token() const;
  std::optional<Clock::time_point> deadline() const;

  bool canceled() const { return token().stop_requested(); }
  // Cancelled, or past the deadline.
  bool done() const;
  // Canceled ("context canceled"), Deadline ("context deadline exceeded"), or success.
  Result<> err() const;

  // Time left before the deadline (never negative), or nullopt without a deadline.
  std::optional<Clock::duration> remaining() const;

  // Registers `fn` to run once when the context is cancelled (at once, on this thread, if it
  // already is). Deadlines do not trigger it: code that blocks bounds its own waits with
  // remaining(). The callback stays registered while the returned object lives.
  using CancelCallback = std::stop_callback<std::function<void()>>;
  std::unique_ptr<CancelCallback> onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A child context that cancels itself when it goes out of scope. It is a Context wherever one is
// taken; copies of its Context part share it, and are cancelled with it.
class ScopedContext : public Context {
 public:
  ~ScopedContext() { cancel_(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  friend class Context;
  explicit ScopedContext(std::pair<Context, std::function<void()>> child)
      : Context(std::move(child.first)), cancel_(std::move(child.second)) {}

  std::function<void()> cancel_;
};

inline ScopedContext Context::scoped() const {
  return ScopedContext(withCancel());
}
inline ScopedContext Context::scopedDeadline(Clock::time_point deadline) const {
  return ScopedContext(withDeadline(deadline));
}
inline ScopedContext Context::scopedTimeout(Clock::duration d) const {
  return ScopedContext(withTimeout(d));
}

Error canceledError();
Error deadlineError();

// Waits for `d` or until ctx is done. True when the full duration passed.
bool sleepCtx(const Context& ctx, Clock::duration d);

// Waits on `cv` (with `lock` held) until pred() holds, ctx is done, or `until` passes.
// Returns pred()'s final value.
template <class Pred>
bool waitCtx(const Context& ctx, std::condition_variable_any& cv,
             std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until,
             Pred pred) {
  auto dl = ctx.deadline();
  if (!until || (dl && *dl < *until)) until = dl ? dl : until;
  std::stop_token tok = ctx.token();
  if (until) return cv.wait_until(lock, tok, *until, pred);
  return cv.wait(lock, tok, pred);
}

}  // namespace wendlo
