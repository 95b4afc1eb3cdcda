// POSIX side of the file operations in fs.hpp that change the file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/fs_internal.hpp"

namespace wendlo::platform {
namespace {

// Makes a rename in the folder that holds `path` reach the disk, as far as the system allows: the
// rename has happened either way, so a folder that cannot be opened or flushed is no failure of
// the rename (a caller that took it for one would undo a move that was made).
void syncFolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  while (::fsync(fd.get()) != 0 && errno == EINTR) {
  }
}

}  // namespace

Result<> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(osError(fmt::format("rename {} {}", from, to), errno));
  }
  syncFolderOf(to);
  return {};
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(osError("remove " + path, errno));
  return {};
}

namespace {

// Writes `data` to the file `fd` has open and closes it, reporting what the close says too: a
// write can fail as late as that.
Result<> writeOpened(UniqueFd fd, const std::string& path, std::string_view data, bool sync) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("write " + path, errno));
    done += static_cast<std::size_t>(n);
  }
  if (sync) {
    int rc;
    do {
      rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(osError("sync " + path, errno));
  }
  if (::close(fd.release()) != 0) return fail(osError("close " + path, errno));
  return {};
}

}  // namespace

Result<> writeFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(osError("open " + path, errno));
  return writeOpened(std::move(fd), path, data, false);
}

Result<> writeNewFile(const std::string& path, std::string_view data) {
  // O_EXCL refuses anything already under the name, a dangling link included.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(osError("create " + path, errno));
  return writeOpened(std::move(fd), path, data, true);
}

namespace {

Error stepError(std::string_view step, const Error& e) {
  return step.empty() ? e : Error::wrap(step, e);
}

}  // namespace

Result<> replaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  // Created with no more rights than it will have, so that the bytes are never readable to more
  // people than the finished file.
  const mode_t mode = opts.mode ? static_cast<mode_t>(*opts.mode & 07777) : 0666;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string tmp;
  UniqueFd fd;
  if (!opts.tempPath.empty()) {
    tmp = opts.tempPath;
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(tmp.c_str());
    fd.reset(::open(tmp.c_str(), flags, mode));
  } else {
    for (int i = 0; i < detail::kTempNameTries; ++i) {
      tmp = detail::tempPathBeside(path);
      fd.reset(::open(tmp.c_str(), flags, mode));
      if (fd || errno != EEXIST) break;
    }
  }
  if (!fd) return fail(stepError(opts.writeStep, osError("create " + tmp, errno)));
  // The umask may have taken bits away that the file must have.
  if (opts.mode && ::fchmod(fd.get(), mode) != 0) {
    const int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(stepError(opts.writeStep, osError("chmod " + tmp, err)));
  }
  if (auto r = writeOpened(std::move(fd), tmp, data, true); !r) {
    ::unlink(tmp.c_str());
    return fail(stepError(opts.writeStep, r.error()));
  }
  if (auto r = renameFile(tmp, path); !r) {
    ::unlink(tmp.c_str());
    return fail(stepError(opts.renameStep, r.error()));
  }
  return {};
}

Result<> copyMode(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail(osError("stat " + from, errno));
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return fail(osError("chmod " + to, errno));
  return {};
}

bool isPermissionDenied(const Error& e) {
  for (const Error* x = &e; x; x = x->cause()) {
    if (x->kind() == ErrorKind::Io && (x->code() == EACCES || x->code() == EPERM)) return true;
  }
  return false;
}

}  // namespace wendlo::platform
