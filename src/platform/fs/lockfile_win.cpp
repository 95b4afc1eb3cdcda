#include <windows.h>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/wide.hpp"
#include "platform/fs/lockfile.hpp"

namespace wendlo::platform {
namespace {

// The locked byte: past any text the file will hold, so reading the text is never refused.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

class WinLock : public FileLock {
 public:
  explicit WinLock(UniqueHandle h) : h_(std::move(h)) {}
  ~WinLock() override {
    OVERLAPPED ov{};
    ov.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(h_.get(), 0, 1, 0, &ov);
  }
  Result<> write(std::string_view text) override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h_.get())) {
      return fail(osError("truncate lock file", GetLastError()));
    }
    DWORD n = 0;
    if (!WriteFile(h_.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) ||
        n != text.size()) {
      return fail(osError("write lock file", GetLastError()));
    }
    return {};
  }

 private:
  UniqueHandle h_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> FileLock::tryLock(const std::string& path) {
  // Not inherited by children (no security attributes asking for it); the folder's own access
  // rights (the account's profile) keep other accounts out.
  UniqueHandle h(CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(osError("open " + path, GetLastError()));
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return std::unique_ptr<FileLock>();
    }
    return fail(osError("lock " + path, err));
  }
  return std::unique_ptr<FileLock>(new WinLock(std::move(h)));
}

}  // namespace wendlo::platform
