// File access with full link resolution, for serving files out of one folder.
//
// A File is an open handle on a file or a folder, opened through every symbolic link and junction
// on the way. finalPath() asks the system for the path of the object actually opened, with the
// names as they are stored on disk, so a caller can check where a name really led before it reads
// anything, and then read from that very handle (no second lookup that could land elsewhere).
// Paths are UTF-8 here; the Windows side converts to UTF-16 at the system calls.
//
// Errors are values: a path (or a component of it) that does not exist gives kind NotFound, any
// other failure kind Io with the system's error number as code.
//
// Thread safety: the free functions may be called from any thread. One File must not be used by two
// threads at once; different Files are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/owned.hpp"
#include "util/error.hpp"

namespace wendlo::platform {

struct FileInfo {
  std::int64_t size = 0;     // bytes
  std::int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970-01-01 00:00 UTC
  bool isDir = false;
  bool isRegular = false;  // a plain file (not a folder, device, pipe or socket)
};

// The path separator of this system ('\\' on Windows, '/' elsewhere).
char pathSeparator();
// True where file names are compared without regard to case (Windows).
bool pathsIgnoreCase();
// True where the system reads other spellings into a name: on Windows "name:stream" opens a
// stream of the file "name" ("::$DATA" its contents), and trailing dots and blanks are dropped.
bool namesHaveAliases();

// `base` followed by the separator and `rel`, whose "/" separators become the system's. `rel` must
// already be clean (no "." or ".." segments, no empty ones); an empty `rel` gives `base`.
std::string joinPath(std::string_view base, std::string_view rel);

// Closes its handle when it goes; can be moved, not copied.
class File {
 public:
  // Opens a file or a folder for reading, following links. Never blocks on pipes or devices. When
  // reading is not allowed the handle is still opened for its path and status when the system
  // permits that; read() then fails and readable() is false.
  static Result<File> open(const std::string& path);

  // The fast way for the common case: opens `path` only when it is absolute and clean and no
  // component of it is a link, so that it already is its own final path and finalPath() costs
  // nothing. nullopt for anything else (a link on the way, a missing file, no such facility on
  // this system): the caller then uses open().
  static std::optional<File> openDirect(const std::string& path);

  bool isOpen() const;
  bool readable() const { return readable_; }

  // The absolute path of the opened object with all links resolved and the names as stored on
  // disk (Windows: without the "\\?\" or "\\?\UNC\" prefix).
  Result<std::string> finalPath() const;
  // Status of the opened object.
  Result<FileInfo> info() const;
  // Reads from the current position to the end into `out` (replacing its contents), reading at most
  // limit + 1 bytes. More than `limit` bytes give an error of kind Exceeded. `sizeHint`, the size
  // the caller expects, sizes the buffer so that a file that did not change is read with one
  // allocation.
  Result<> readAll(std::string& out, std::int64_t limit, std::int64_t sizeHint) const;
  // Reads up to `length` bytes from byte `offset` into `out` (replacing its contents); fewer when
  // the file ends before. For a part of a file, without reading what comes before it.
  Result<> readAt(std::string& out, std::int64_t offset, std::int64_t length) const;

 private:
  // A file descriptor or a HANDLE, as a number; closed out of line by each system's side.
  struct HandleTraits {
    using Handle = std::intptr_t;
    static Handle none() { return -1; }
    static bool valid(Handle h) { return h != -1; }
    static void close(Handle h);
  };

  Owned<HandleTraits> h_;
  bool readable_ = false;
  std::string path_;     // as opened; for systems that cannot name an open handle
  bool direct_ = false;  // path_ is known to be the final path
};

// The path with every link and junction in every component resolved, as File::finalPath gives it.
Result<std::string> resolvePath(const std::string& path);
// Status of the path, following links.
Result<FileInfo> statPath(const std::string& path);

// Moves a file to a new name, replacing a file already there. The new name is on the disk when it
// returns (POSIX: the folder is flushed where the system allows; Windows: the move is written
// through). Errors: NotFound, or Io with the system's error number as code.
Result<> renameFile(const std::string& from, const std::string& to);
// Deletes a file (never a folder); NotFound when there is none.
Result<> removeFile(const std::string& path);
// Creates the file, or empties it when it exists, and writes `data` to it (permission bits 0666
// before the umask where the system has them).
Result<> writeFile(const std::string& path, std::string_view data);
// Creates the file, which must not exist yet in any form (a link planted under its name included:
// that is an error, never followed), writes `data` and flushes it to the disk before it returns.
// For files the program writes beside itself, where another program could have put something
// first.
Result<> writeNewFile(const std::string& path, std::string_view data);

// How replaceFile makes the new file.
struct ReplaceOptions {
  // The exact permission bits of the new file, set before any of its bytes is written (ignored
  // on Windows). None: 0666 less the umask, as for any file the program makes.
  std::optional<std::uint32_t> mode;
  // A fixed temporary file in the same folder, for files whose leftovers a clean-up knows by
  // name. A regular file left there by an earlier attempt is removed first; anything else there
  // (a folder, a link) was not made here: it stays, and the call fails. Empty: a name of its own
  // beside the file ("<path>.<random>.tmp"), so that two writers never share one.
  std::string tempPath;
  // Prefixes for the errors of making, writing and flushing the temporary file (`writeStep`) and
  // of putting it in place (`renameStep`); empty: the system call's error as it is.
  std::string_view writeStep;
  std::string_view renameStep;
};

// Replaces the file at `path` with `data` as a whole: a reader sees the old file or the whole new
// one, and so does the disk after a power cut, never an empty or partial file. The bytes go to a
// temporary file in the same folder, created exclusively (a link planted under its name is never
// followed), flushed to the disk and then moved over `path` with renameFile, so that the rename is
// kept as well. On failure the temporary file is removed and the old file stays as it was.
// Errors: NotFound for a missing folder, or Io with the system's number.
Result<> replaceFile(const std::string& path, std::string_view data,
                     const ReplaceOptions& opts = {});
// Gives `to` the permission bits of `from` (so a file meant to replace a program is executable
// too). Nothing to do on Windows.
Result<> copyMode(const std::string& from, const std::string& to);
// True when the error, or one it wraps, is the system's "permission denied" ("access denied").
bool isPermissionDenied(const Error& e);

// The program's own small files (configuration, key) are a few KB; anything near this is not one
// of them.
inline constexpr std::int64_t kSmallFileLimit = 1 << 20;

// The whole contents of a small regular file. Opens without blocking and refuses what is not a
// regular file (a folder, a device, a pipe, a socket), so a hostile path can neither hang the
// caller nor feed it without end; more than `limit` bytes give kind Exceeded. A missing file gives
// kind NotFound. Messages name the path: "read <path>: not a regular file".
Result<std::string> readSmallFile(const std::string& path, std::int64_t limit = kSmallFileLimit);

}  // namespace wendlo::platform
