/*
 * Takes an flock on an open descriptor without waiting and moves that descriptor into the lock
 * object, so the lock lasts as long as the object does and goes when its descriptor closes.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/fs/lockfile.hpp"

namespace wendlo::platform {
namespace {

class PosixLock : public FileLock {
 public:
  explicit PosixLock(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<> write(std::string_view text) override {
    // The old text goes first, so a shorter new one leaves no tail behind; pwrite with `done` as
    // the offset then starts from byte 0 on each call.
    if (::ftruncate(fd_.get(), 0) != 0) return fail(osError("truncate lock file", errno));
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n =
          ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(osError("write lock file", errno));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> FileLock::tryLock(const std::string& path) {
  // Close-on-exec: a child that kept the descriptor would keep the lock after we are gone.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(osError("open " + path, errno));
  // flock belongs to the open file, not to the process: a second tryLock on the same path within
  // this process gets null too.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return fail(osError("lock " + path, errno));
  }
  return std::unique_ptr<FileLock>(new PosixLock(std::move(fd)));
}

}  // namespace wendlo::platform
