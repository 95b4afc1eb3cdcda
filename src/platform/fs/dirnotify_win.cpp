// Change notification on Windows: one recursive ReadDirectoryChangesW on the root, in overlapped
// mode, looked at (never waited for) by changed().
//
// The records it returns are never read: any completion means "something changed", and a
// completion with no records (the buffer overflowed) means the same. The handle is opened with
// every sharing mode so that the user can still rename or delete the folder; the root's identity
// (volume serial and file index) is checked on every changed(), so a root renamed away or
// replaced is noticed even though the handle keeps reporting on the old folder. Under Wine the
// notifier declares itself unavailable (see underWine).
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/base/handle.hpp"
#include "platform/base/wide.hpp"
#include "platform/fs/dirnotify.hpp"
#include "platform/fs/dirnotify_internal.hpp"

namespace wendlo::platform {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_ATTRIBUTES;

struct Identity {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const Identity&) const = default;
};

UniqueHandle openDir(const std::wstring& path, DWORD access, DWORD extraFlags) {
  return UniqueHandle(CreateFileW(path.c_str(), access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | extraFlags, nullptr));
}

bool identityOf(HANDLE h, Identity* out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  *out = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Wine's emulation of a recursive watch reports only the root's own entries, not those of folders
// below it (checked with Wine 8), which would hide most changes for up to a full-walk period.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool identityOf(const std::wstring& path, Identity* out) {
  auto h = openDir(path, FILE_READ_ATTRIBUTES, 0);
  return h && identityOf(h.get(), out);
}

struct WatchNotifier final : DirNotifier::Impl {
  std::string root;
  std::wstring wroot;
  Identity id;
  UniqueHandle dir;
  UniqueHandle event;
  OVERLAPPED ov{};
  alignas(DWORD) char buf[4096];

  ~WatchNotifier() override { close(); }

  void close() {
    if (dir) {
      CancelIoEx(dir.get(), &ov);
      DWORD n = 0;
      GetOverlappedResult(dir.get(), &ov, &n, TRUE);  // the buffer must outlive the request
      dir.reset();
    }
    event.reset();
  }

  // Starts the next read. Returns the error that stopped it, or 0.
  DWORD arm() {
    ov = {};
    ov.hEvent = event.get();
    if (!ReadDirectoryChangesW(dir.get(), buf, sizeof buf, TRUE, kFilter, nullptr, &ov, nullptr)) {
      return GetLastError();
    }
    return 0;
  }

  bool follow(std::string_view r, const std::vector<std::string_view>&) override {
    if (!broken && underWine()) broken = true;
    if (broken) return false;
    if (r != root) {
      close();
      root.assign(r);
      wroot = widen(root);
      std::replace(wroot.begin(), wroot.end(), L'/', L'\\');
    }
    if (dir) return true;

    dir = openDir(wroot, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_FLAG_OVERLAPPED);
    if (!dir) return false;  // missing for now; tried again after a walk
    if (!identityOf(dir.get(), &id)) {
      close();
      return false;
    }
    event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
      close();
      broken = true;
      return false;
    }
    if (DWORD e = arm()) {
      close();
      // Not supported here (some network and virtual drives); anything else may pass.
      if (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_PARAMETER) {
        broken = true;
      }
      return false;
    }
    // Changes between the walk and this moment were not watched.
    dirty = true;
    return true;
  }

  bool changed() override {
    if (broken || !dir) return true;
    bool any = dirty;
    dirty = false;
    DWORD n = 0;
    if (GetOverlappedResult(dir.get(), &ov, &n, FALSE)) {
      any = true;  // records, or none when they overflowed the buffer
      if (arm()) {
        close();
        return true;
      }
    } else if (GetLastError() != ERROR_IO_INCOMPLETE) {
      // The folder went away, or the notification failed (ERROR_NOTIFY_ENUM_DIR is an overflow):
      // start over after the next walk.
      close();
      return true;
    }
    Identity now;
    if (!identityOf(wroot, &now) || !(now == id)) {
      close();
      return true;
    }
    return any;
  }
};

}  // namespace

std::unique_ptr<DirNotifier::Impl> DirNotifier::Impl::make(const Options&) {
  return std::make_unique<WatchNotifier>();
}

}  // namespace wendlo::platform
