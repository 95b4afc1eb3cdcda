// Between the shared hook list and the per-platform signal plumbing.
#pragma once

namespace wendlo::platform {

// Routes interrupt and termination requests to deliverInterrupt (on), or gives them back their
// default effect, ending the process (off). Called under the hook list's lock when the first hook
// comes and the last one goes. A platform may instead keep its handler for good, as long as the
// handler lets a request take its default effect while deliverInterrupt finds no hook.
void setInterruptHandlers(bool on);
// Runs every live hook; called from a normal thread. False when there was none to run, in which
// case the caller lets the request take its default effect.
bool deliverInterrupt();

}  // namespace wendlo::platform
