#include "platform/process/process.hpp"

#include "platform/process/process_internal.hpp"

namespace wendlo::platform {
namespace {

// How long destroying a contained child waits for its threads once the unit was killed.
constexpr std::chrono::seconds kThreadsEndWithin{10};

}  // namespace

namespace detail {

void readOutput(Process::Impl& impl, std::function<std::ptrdiff_t(char*, std::size_t)> read,
                std::function<void()> close) {
  auto st = impl.st;
  {
    std::lock_guard lock(st->mu);
    st->outDone = false;
  }
  impl.reader = std::jthread([st, read = std::move(read), close = std::move(close)] {
    char buf[16384];
    std::string data;
    for (;;) {
      std::ptrdiff_t n = read(buf, sizeof buf);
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
  bool collected, outDone;
  {
    std::unique_lock lock(st.mu);
    if (st.contain) {
      // The whole unit is killed, so both threads end promptly: what they wait on goes with it.
      lock.unlock();
      st.kill();
      lock.lock();
      st.cv.wait_for(lock, kThreadsEndWithin, [&] { return st.collected && st.outDone; });
    }
    collected = st.collected;
    outDone = st.outDone;
  }
  // A thread that is still waiting is let go: an independent child's collector waits for as long
  // as the child runs (it outlives this object by design), and a contained unit that the kill did
  // not end within the bound (a process that left its group keeps the output open) holds its
  // reader. Either holds its own share of the state it uses and never logs, so it reaches nothing
  // freed, whenever it ends.
  if (impl_->collector.joinable()) {
    if (collected) {
      impl_->collector.join();
    } else {
      impl_->collector.detach();
    }
  }
  if (impl_->reader.joinable()) {
    if (outDone) {
      impl_->reader.join();
    } else {
      impl_->reader.detach();
    }
  }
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
  if (!out) return fail(out.error());
  return CaptureResult{*code, std::move(*out)};
}

}  // namespace wendlo::platform
