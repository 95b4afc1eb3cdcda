// Process-wide memory settings.
#pragma once

namespace wendlo::platform {

// Makes large blocks (file answers, service replies: megabytes each) go back to the system when
// they are freed, so that one big reply does not raise the daemon's resident size for the rest of
// its life. Call once at start-up, before other threads exist.
void returnLargeBlocks();

}  // namespace wendlo::platform
