// Process-wide memory settings, and handing freed memory back to the operating system.
#pragma once

namespace wendlo::platform {

// Makes large blocks (file answers, service replies: megabytes each) go back to the system when
// they are freed, so that one big reply does not raise the daemon's resident size for the rest of
// its life. Call once at start-up, before other threads exist.
void returnLargeBlocks();

// The opposite, for a server that allocates and frees buffers of megabytes for every request (the
// development service): freed large blocks stay in the heap for the next request, instead of being
// mapped, unmapped and faulted in page by page each time. The resident size stays near its peak.
// Call once at start-up, before other threads exist.
void keepLargeBlocks();

// Starts the TLS library (where the program carries its own, not on Windows) with the texts of the
// TLS errors but without the half megabyte of texts for the general cryptography errors, which
// would stay resident for the life of the process. A failure from those parts still reports its
// library and reason by number. Call once at start-up, before anything else uses the library.
void startTLSLibrary();

// Returns the free parts of the heap to the system, so that one large burst of small allocations
// (a big reply, decoded) does not keep the process at its peak size afterwards. Cheap enough to
// call after each large piece of work; thread-safe.
void releaseFreeMemory();

}  // namespace wendlo::platform
