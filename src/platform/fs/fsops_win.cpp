// Windows side of the file operations in fs.hpp that change the file system.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/wide.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/fs_internal.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {

Result<> renameFile(const std::string& from, const std::string& to) {
  // Write-through: the call returns once the new name is on the disk.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(osError(fmt::format("rename {} {}", from, to), GetLastError()));
  }
  return {};
}

Result<> removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return fail(osError("remove " + path, GetLastError()));
  return {};
}

namespace {

// Writes `data` to the file `h` has open and closes it, reporting what the close says too.
Result<> writeOpened(UniqueHandle h, const std::string& path, std::string_view data, bool sync) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(h.get(), data.data() + done, want, &n, nullptr)) {
      return fail(osError("write " + path, GetLastError()));
    }
    done += n;
  }
  if (sync && !FlushFileBuffers(h.get())) return fail(osError("sync " + path, GetLastError()));
  if (!CloseHandle(h.release())) return fail(osError("close " + path, GetLastError()));
  return {};
}

}  // namespace

Result<> writeFile(const std::string& path, std::string_view data) {
  UniqueHandle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(osError("open " + path, GetLastError()));
  return writeOpened(std::move(h), path, data, false);
}

Result<> writeNewFile(const std::string& path, std::string_view data) {
  // CREATE_NEW refuses anything already under the name, a link or junction included.
  UniqueHandle h(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
  if (!h) return fail(osError("create " + path, GetLastError()));
  return writeOpened(std::move(h), path, data, true);
}

namespace {

Error stepError(std::string_view step, Error e) {
  return step.empty() ? e : Error::wrap(step, e);
}

// The system's error number is the caller's to read when it gives no handle.
UniqueHandle createExclusive(const std::string& path) {
  // CREATE_NEW refuses anything already under the name, a link or junction included.
  return UniqueHandle(CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

Result<> replaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  std::string tmp;
  UniqueHandle h;
  if (!opts.tempPath.empty()) {
    tmp = opts.tempPath;
    const DWORD attrs = GetFileAttributesW(widen(tmp).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      DeleteFileW(widen(tmp).c_str());
    }
    h = createExclusive(tmp);
  } else {
    for (int i = 0; i < detail::kTempNameTries; ++i) {
      tmp = detail::tempPathBeside(path);
      h = createExclusive(tmp);
      if (h || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)) {
        break;
      }
    }
  }
  if (!h) return fail(stepError(opts.writeStep, osError("create " + tmp, GetLastError())));
  if (auto r = writeOpened(std::move(h), tmp, data, true); !r) {
    DeleteFileW(widen(tmp).c_str());
    return fail(stepError(opts.writeStep, r.error()));
  }
  if (auto r = renameFile(tmp, path); !r) {
    DeleteFileW(widen(tmp).c_str());
    return fail(stepError(opts.renameStep, r.error()));
  }
  return {};
}

Result<> copyMode(const std::string&, const std::string&) {
  return {};
}

bool isPermissionDenied(const Error& e) {
  for (const Error* x = &e; x; x = x->cause()) {
    if (x->kind() == ErrorKind::Io && x->code() == ERROR_ACCESS_DENIED) return true;
  }
  return false;
}

}  // namespace wendlo::platform
