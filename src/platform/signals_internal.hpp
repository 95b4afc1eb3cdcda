// Between the shared hook list and the per-platform signal plumbing.
#pragma once

namespace wendlo::platform {

// Installs the process's handlers once (idempotent, thread-safe).
void installInterruptHandlers();
// Runs every live hook; called from a normal thread.
void deliverInterrupt();

}  // namespace wendlo::platform
