#include "platform/memory.hpp"

namespace wendlo::platform {

// The Windows heap already gives blocks of this size their own virtual allocations, released on
// free.
void returnLargeBlocks() {}

}  // namespace wendlo::platform
