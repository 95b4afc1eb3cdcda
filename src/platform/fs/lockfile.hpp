// A lock on a file, held by one process at a time and released by the system when that process
// ends however it ends (a crash or a kill included), so that no stale lock ever keeps anyone out.
//
// POSIX: flock on a descriptor that no child inherits. Windows: LockFileEx on one byte far past
// the end of the file, so that the file's text stays readable by others while it is held. Only
// the holder writes the text; others read it as a plain file. A FileLock is used by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wendlo::platform {

class FileLock {
 public:
  // Takes the lock on `path` (made if missing, readable and writable by this account only).
  // Null when another process holds it; an error when the file cannot be opened.
  static Result<std::unique_ptr<FileLock>> tryLock(const std::string& path);
  virtual ~FileLock() = default;
  // Replaces the file's text. Readers may see it half-written: they check that it is whole.
  virtual Result<> write(std::string_view text) = 0;
};

}  // namespace wendlo::platform
