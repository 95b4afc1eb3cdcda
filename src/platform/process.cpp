#include "platform/process.hpp"

namespace wendlo::platform {

Result<CaptureResult> runCapture(const Context& ctx, ProcessSpec spec,
                                 std::chrono::milliseconds timeout) {
  spec.captureOutput = true;
  spec.contain = true;
  auto [runCtx, cancel] = timeout.count() > 0 ? ctx.withTimeout(timeout) : ctx.withCancel();
  auto proc = Process::start(spec);
  if (!proc) {
    cancel();
    return fail(proc.error());
  }
  auto code = (*proc)->wait(runCtx);
  if (!code) {
    (*proc)->kill();
    cancel();
    return fail(code.error());
  }
  // The child has ended; its output closes once anything it left behind has ended too.
  auto out = (*proc)->output(runCtx);
  cancel();
  if (!out) return fail(out.error());
  return CaptureResult{*code, std::move(*out)};
}

}  // namespace wendlo::platform
