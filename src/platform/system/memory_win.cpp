#include <malloc.h>

#include "platform/system/memory.hpp"

namespace wendlo::platform {

// The Windows heap already gives blocks of this size their own virtual allocations, released on
// free.
void returnLargeBlocks() {}

// Nothing to set: the Windows heap gives large blocks allocations of their own whatever is asked.
void keepLargeBlocks() {}

// WinHTTP and the system's cryptography need no start-up.
void startTLSLibrary() {}

void releaseFreeMemory() {
  // The C runtime's heap gives back the free blocks it can.
  ::_heapmin();
}

}  // namespace wendlo::platform
