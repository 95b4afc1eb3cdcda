// Windows side of fs.hpp. A handle opened with backup semantics (so folders open too) follows
// symbolic links and junctions; GetFinalPathNameByHandleW then names the object reached, with the
// names as stored on disk.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/wide.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/fs_internal.hpp"

namespace wendlo::platform {
namespace {

// The path for CreateFileW: long absolute paths get the "\\?\" form, which lifts the MAX_PATH
// limit.
bool systemPath(const std::string& path, std::wstring& w) {
  auto exact = widenExact(path);
  if (!exact) return false;
  w = std::move(*exact);
  if (w.size() >= MAX_PATH - 12 && w.rfind(L"\\\\?\\", 0) != 0) {
    if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') {
      w.insert(0, L"\\\\?\\");
    } else if (w.rfind(L"\\\\", 0) == 0) {
      w.replace(0, 2, L"\\\\?\\UNC\\");
    }
  }
  return true;
}

UniqueHandle openHandle(const std::string& path, DWORD access, DWORD& err) {
  std::wstring w;
  if (!systemPath(path, w)) {
    err = ERROR_INVALID_NAME;  // not valid UTF-8: no file can have this name
    return {};
  }
  UniqueHandle h(CreateFileW(w.c_str(), access,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    err = GetLastError();
    return h;
  }
  // Reserved device names ("con", "nul", ...) open devices in any folder; only disk objects count.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) {
    err = ERROR_ACCESS_DENIED;
    return {};
  }
  return h;
}

Result<std::string> handlePath(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 3; ++i) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(osError("resolve <open file>", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  std::wstring_view v(buf);
  std::wstring unc;
  if (v.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    unc = L"\\\\";
    unc.append(v.substr(8));
    v = unc;
  } else if (v.rfind(L"\\\\?\\", 0) == 0) {
    v.remove_prefix(4);
  }
  auto name = narrowExact(v);
  if (!name) return fail(Error("resolve: name is not valid unicode", ErrorKind::Io));
  return std::move(*name);
}

Result<FileInfo> handleInfo(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi)) {
    return fail(osError("stat <open file>", GetLastError()));
  }
  FileInfo fi;
  fi.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) |
                                      bi.nFileSizeLow);
  std::int64_t ft = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(bi.ftLastWriteTime.dwHighDateTime) << 32) |
      bi.ftLastWriteTime.dwLowDateTime);
  // 100-nanosecond ticks since 1601 to nanoseconds since 1970.
  fi.mtimeNs = (ft - 116444736000000000LL) * 100;
  fi.isDir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fi.isRegular = !fi.isDir;
  return fi;
}

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

char pathSeparator() {
  return '\\';
}
bool namesHaveAliases() {
  return true;
}
bool pathsIgnoreCase() {
  return true;
}

void File::HandleTraits::close(Handle h) {
  CloseHandle(asHandle(h));
}

// Names need the system's own normalisation (case, short names, trailing dots), so every open
// goes through GetFinalPathNameByHandleW.
std::optional<File> File::openDirect(const std::string&) {
  return std::nullopt;
}

Result<File> File::open(const std::string& path) {
  File f;
  DWORD err = 0;
  if (auto h = openHandle(path, GENERIC_READ, err)) {
    f.h_.reset(reinterpret_cast<std::intptr_t>(h.release()));
    f.readable_ = true;
    return f;
  }
  if (err == ERROR_ACCESS_DENIED) {
    DWORD err2 = 0;
    if (auto h = openHandle(path, FILE_READ_ATTRIBUTES, err2)) {
      f.h_.reset(reinterpret_cast<std::intptr_t>(h.release()));
      return f;
    }
  }
  return fail(osError("open " + path, err));
}

Result<std::string> File::finalPath() const {
  return handlePath(asHandle(h_.get()));
}

Result<FileInfo> File::info() const {
  return handleInfo(asHandle(h_.get()));
}

Result<std::size_t> detail::readSome(std::intptr_t h, char* p, std::size_t n, std::int64_t offset) {
  // The handle is synchronous: an offset in OVERLAPPED says where to read, and the call returns
  // once the bytes are in.
  OVERLAPPED ov{};
  if (offset >= 0) {
    const auto at = static_cast<std::uint64_t>(offset);
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
  }
  const auto chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(asHandle(h), p, chunk, &got, offset >= 0 ? &ov : nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    return fail(osError("read <open file>", err));
  }
  return got;
}

Error detail::notReadable() {
  return Error("read: not opened for reading", ErrorKind::Io);
}

Result<std::string> resolvePath(const std::string& path) {
  DWORD err = 0;
  auto h = openHandle(path, FILE_READ_ATTRIBUTES, err);
  if (!h) return fail(osError("resolve " + path, err));
  return handlePath(h.get());
}

Result<FileInfo> statPath(const std::string& path) {
  DWORD err = 0;
  auto h = openHandle(path, FILE_READ_ATTRIBUTES, err);
  if (!h) return fail(osError("stat " + path, err));
  return handleInfo(h.get());
}

}  // namespace wendlo::platform
