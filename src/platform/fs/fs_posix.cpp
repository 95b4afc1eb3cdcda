// POSIX side of fs.hpp. Link resolution asks the kernel for the path of an open descriptor
// (/proc/self/fd), which costs one call however deep the path is; realpath() is the fallback where
// /proc is not mounted.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/fs_internal.hpp"

namespace wendlo::platform {
namespace {

FileInfo toInfo(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<std::int64_t>(st.st_size);
  fi.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
               static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  return fi;
}

// The path of an open descriptor, or false when /proc cannot tell. The /proc/self/fd folder is
// opened once: looking up one name in it costs far less than walking "/proc/self/fd/N" each time.
bool fdPath(int fd, std::string& out) {
  static const int procFds = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (procFds < 0) return false;
  char name[16];
  std::snprintf(name, sizeof name, "%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(procFds, name, buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return false;
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

Result<std::string> realPath(const std::string& path) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) return fail(osError(fmt::format("resolve {}", path), errno));
  std::string s(p);
  std::free(p);
  return s;
}

}  // namespace

char pathSeparator() {
  return '/';
}
bool namesHaveAliases() {
  return false;
}
bool pathsIgnoreCase() {
  return false;
}

void File::HandleTraits::close(Handle h) {
  ::close(static_cast<int>(h));
}

Result<File> File::open(const std::string& path) {
  File f;
  // O_NONBLOCK: opening a pipe without a writer must not hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    f.h_.reset(fd);
    f.readable_ = true;
    f.path_ = path;
    return f;
  }
  int err = errno;
#ifdef O_PATH
  if (err == EACCES || err == EPERM) {
    // No read permission: a handle for the path and status only.
    fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      f.h_.reset(fd);
      f.path_ = path;
      return f;
    }
  }
#endif
  return fail(osError(fmt::format("open {}", path), err));
}

std::optional<File> File::openDirect(const std::string& path) {
#ifdef SYS_openat2
  // Absolute, no empty, "." or ".." segment, no trailing "/": then, with no link on the way, the
  // kernel walks exactly the names given.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return std::nullopt;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i + 1);
    if (j == std::string::npos) j = path.size();
    std::string_view seg(path.data() + i + 1, j - i - 1);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    i = j;
  }
  struct open_how how = {};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  File f;
  f.h_.reset(fd);
  f.readable_ = true;
  f.path_ = path;
  f.direct_ = true;
  return f;
#else
  (void)path;
  return std::nullopt;
#endif
}

Result<std::string> File::finalPath() const {
  if (direct_) return path_;
  std::string out;
  if (fdPath(static_cast<int>(h_.get()), out)) return out;
  return realPath(path_);
}

Result<FileInfo> File::info() const {
  struct stat st;
  if (::fstat(static_cast<int>(h_.get()), &st) != 0)
    return fail(osError("stat <open file>", errno));
  return toInfo(st);
}

Result<std::size_t> detail::readSome(std::intptr_t h, char* p, std::size_t n, std::int64_t offset) {
  const int fd = static_cast<int>(h);
  for (;;) {
    ssize_t r = offset < 0 ? ::read(fd, p, n) : ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(osError("read <open file>", errno));
  }
}

Error detail::notReadable() {
  return Error("read: not opened for reading", ErrorKind::Io, EBADF);
}

Result<std::string> resolvePath(const std::string& path) {
#ifdef O_PATH
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return fail(osError(fmt::format("resolve {}", path), errno));
  if (std::string out; fdPath(fd.get(), out)) return out;
#endif
  return realPath(path);
}

Result<FileInfo> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(osError(fmt::format("stat {}", path), errno));
  return toInfo(st);
}

}  // namespace wendlo::platform
