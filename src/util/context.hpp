// Cancellation context: a stop token plus an optional deadline.
//
// A Context is a cheap value (shared state inside). Children made with withCancel / withDeadline /
// withTimeout are cancelled when their parent is; cancelling a child never touches the parent. A
// context whose deadline has passed counts as done: err() reports Deadline. Waiting helpers wake
// promptly on cancellation and at the deadline. All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/error.hpp"

namespace wendlo {

using Clock = std::chrono::steady_clock;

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
