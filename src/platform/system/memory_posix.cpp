#include "platform/system/memory.hpp"

#include <openssl/ssl.h>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace wendlo::platform {

void returnLargeBlocks() {
#if defined(M_MMAP_THRESHOLD)
  // glibc serves blocks above the mmap threshold with their own mappings, which free() unmaps. By
  // default the threshold rises to the size of each such block that is freed (up to 32 MiB), after
  // which multi-megabyte buffers come from the heap and stay resident. Setting it fixes it at its
  // usual starting value.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void keepLargeBlocks() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // Fixed thresholds also end glibc's own adjusting of them.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
}

void startTLSLibrary() {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // The allocator keeps freed blocks for reuse; trimming returns the free pages, also those in the
  // middle of the heap.
  ::malloc_trim(0);
#endif
}

}  // namespace wendlo::platform
