/*
 * Holds the part of Process that needs no system calls of its own. A reader thread drains the
 * child's output into shared state, and output() sleeps on that state until the text is complete.
 * The thread and the cancel callback hold the shared state, not the Process, so either may outlive
 * it.
 */
#include "platform/process.hpp"

#include "platform/process_internal.hpp"

namespace wendlo::platform {

namespace detail {

void readOutput(Process::Impl& impl, std::function<std::ptrdiff_t(char*, std::size_t)> read,
                std::function<void()> close) {
  auto st = impl.st;
  {
    std::lock_guard lock(st->mu);
    // Cleared before the thread starts, so an early output() call waits instead of returning empty
    // text.
    st->outDone = false;
  }
  impl.reader = std::jthread([st, read = std::move(read), close = std::move(close)] {
    char buf[16384];
    std::string data;
    for (;;) {
      std::ptrdiff_t n = read(buf, sizeof buf);
      // A read error ends the loop just as end of file does, and the text gathered so far is kept.
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    close();
    std::lock_guard lock(st->mu);
    st->out = std::move(data);
    st->outDone = true;
    st->cv.notify_all();
  });
}

void killOnCancel(Process::Impl& impl, const std::optional<Context>& ctx) {
  if (!ctx) return;
  impl.boundCtx = ctx;
  impl.bound = ctx->onCancel([st = impl.st] { st->kill(); });
}

}  // namespace detail

Process::~Process() {
  impl_->bound.reset();
  auto& st = *impl_->st;
  if (st.contain) st.kill();
  bool collected, outDone;
  {
    std::lock_guard lock(st.mu);
    collected = st.collected;
    outDone = st.outDone;
  }
  // A thread still blocked on a running child keeps the shared state alive by itself.
  if (impl_->collector.joinable()) collected ? impl_->collector.join() : impl_->collector.detach();
  // Joined once its result is published, otherwise detached, so the destructor never waits for
  // output to close.
  if (impl_->reader.joinable()) outDone ? impl_->reader.join() : impl_->reader.detach();
}

int Process::pid() const {
  return impl_->st->pid;
}

void Process::kill() {
  impl_->st->kill();
}

Result<std::string> Process::output(const Context& ctx) {
  auto& st = *impl_->st;
  std::unique_lock lock(st.mu);
  if (!waitCtx(ctx, st.cv, lock, std::nullopt, [&] { return st.outDone; })) {
    auto err = ctx.err();
    return fail(err ? canceledError() : err.error());
  }
  return st.out;
}

Result<CaptureResult> runCapture(const Context& ctx, ProcessSpec spec,
                                 std::chrono::milliseconds timeout) {
  spec.captureOutput = true;
  spec.contain = true;
  // One deadline covers both waits: with 5 s, a child that runs for 3 s leaves 2 s for its output.
  auto runCtx = timeout.count() > 0 ? ctx.scopedTimeout(timeout) : ctx.scoped();
  auto proc = Process::start(spec);
  if (!proc) return fail(proc.error());
  auto code = (*proc)->wait(runCtx);
  if (!code) {
    (*proc)->kill();
    return fail(code.error());
  }
  // The child has ended; its output closes once anything it left behind has ended too.
  auto out = (*proc)->output(runCtx);
  // On this return the Process is destroyed, which kills whatever still holds the output open
  // within the unit.
  if (!out) return fail(out.error());
  return CaptureResult{*code, std::move(*out)};
}

}  // namespace wendlo::platform
