/*
 * Passes cancellation down a chain of shared states through stop callbacks, run on the cancelling
 * thread, while deadlines are copied to the child at creation and compared with the clock on
 * demand. Once a context is handed out its deadline no longer changes, so reading it needs no
 * lock.
 */
#include "util/context.hpp"

namespace wendlo {

struct Context::State {
  std::stop_source src;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive while the child lives
  // Declared last, so it is destroyed first and unregisters from the parent before the parent is
  // released.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

Context Context::background() {
  static const auto bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::withCancel() const {
  auto s = std::make_shared<State>();
  s->deadline = s_->deadline;
  s->parent = s_;
  std::stop_source src = s->src;
  // The callback holds the stop source, not `s`, which would own itself through `link` and never
  // be freed. If the parent is already cancelled, it runs right here.
  s->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->src.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  return {Context(s), [src]() mutable { src.request_stop(); }};
}

std::pair<Context, std::function<void()>> Context::withDeadline(Clock::time_point deadline) const {
  auto [c, cancel] = withCancel();
  // With 5 s left on the parent, asking for 10 s keeps 5 s.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return {c, cancel};
}

std::stop_token Context::token() const {
  return s_->src.get_token();
}
std::optional<Clock::time_point> Context::deadline() const {
  return s_->deadline;
}

bool Context::done() const {
  return canceled() || (s_->deadline && Clock::now() >= *s_->deadline);
}

Result<> Context::err() const {
  // Cancellation wins when the deadline has passed too.
  if (canceled()) return fail(canceledError());
  if (s_->deadline && Clock::now() >= *s_->deadline) return fail(deadlineError());
  return {};
}

std::optional<Clock::duration> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::unique_ptr<Context::CancelCallback> Context::onCancel(std::function<void()> fn) const {
  return std::make_unique<CancelCallback>(token(), std::move(fn));
}

Error canceledError() {
  return Error("context canceled", ErrorKind::Canceled);
}
Error deadlineError() {
  return Error("context deadline exceeded", ErrorKind::Deadline);
}

bool sleepCtx(const Context& ctx, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto end = Clock::now() + d;
  waitCtx(ctx, cv, lock, end, [] { return false; });
  // With 2 s left on ctx and `d` of 10 s, the wait ends after 2 s and this gives false.
  return !ctx.done() && Clock::now() >= end;
}

}  // namespace wendlo
