// POSIX side of the file operations in fs.hpp that change the file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"

namespace wendlo::platform {
namespace {

// ENOENT and ENOTDIR both mean that nothing is there and become NotFound; other numbers become Io.
// The number itself stays in the error, where isPermissionDenied reads it back.
Error errnoError(std::string_view what, int err) {
  ErrorKind kind = (err == ENOENT || err == ENOTDIR) ? ErrorKind::NotFound : ErrorKind::Io;
  return Error(fmt::format("{}: {}", what, std::strerror(err)), kind, err);
}

}  // namespace

// An existing `to` is replaced in one step. Both names must lie on the same file system, or rename
// fails with EXDEV.
Result<> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(errnoError(fmt::format("rename {} {}", from, to), errno));
  }
  return {};
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(errnoError("remove " + path, errno));
  return {};
}

namespace {

// Owns `fd` from the call on and closes it on success and failure alike, so callers must not. The
// failure paths save errno before closing, since close may overwrite it. Bytes already written
// stay in the file when this fails.
Result<> writeOpened(int fd, const std::string& path, std::string_view data, bool sync) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(errnoError("write " + path, err));
    }
    // write may take fewer bytes than asked for; the next round goes on after them.
    done += static_cast<std::size_t>(n);
  }
  if (sync) {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return fail(errnoError("sync " + path, err));
    }
  }
  if (::close(fd) != 0) return fail(errnoError("close " + path, errno));
  return {};
}

}  // namespace

Result<> writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  return writeOpened(fd, path, data, false);
}

Result<> writeNewFile(const std::string& path, std::string_view data) {
  // O_EXCL refuses anything already under the name, a dangling link included.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errnoError("create " + path, errno));
  return writeOpened(fd, path, data, true);
}

// fsync acts on the file rather than on one descriptor, so a read-only one also flushes what was
// written earlier through another. A link as the last part of the path is refused.
Result<> syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errnoError("sync " + path, err));
  return {};
}

Result<> copyMode(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail(errnoError("stat " + from, errno));
  // The mask drops the file type bits and keeps permissions, setuid, setgid and sticky: 0100644
  // becomes 0644.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return fail(errnoError("chmod " + to, errno));
  return {};
}

// Walks the whole cause chain, so a refusal still counts after it has been wrapped.
bool isPermissionDenied(const Error& e) {
  for (const Error* x = &e; x; x = x->cause()) {
    if (x->kind() == ErrorKind::Io && (x->code() == EACCES || x->code() == EPERM)) return true;
  }
  return false;
}

}  // namespace wendlo::platform
