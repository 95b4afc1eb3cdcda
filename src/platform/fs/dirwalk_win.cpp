// Directory walk on Windows: FindFirstFileExW with the basic information level and large fetches.
//
// The enumeration already carries attributes, size and last-write time, so no entry is opened or
// queried on its own: one enumeration per folder is the whole cost. Paths are absolute and carry
// the "\\?\" prefix so deep trees are not cut at MAX_PATH. Only one find handle is open at a time:
// a folder is read to its end and closed before its subfolders are entered.
#include <windows.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/wide.hpp"
#include "platform/fs/dirwalk.hpp"
#include "platform/fs/dirwalk_internal.hpp"

namespace wendlo::platform {

namespace {

constexpr std::int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 .. 1970-01-01

std::int64_t filetimeToUnixNs(const FILETIME& ft) {
  std::int64_t t = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kEpochDiff100ns) * 100;
}

// A listing with the names as the system spells them, for going further down.
struct Level : detail::WalkLevel {
  std::wstring wnames;  // UTF-16 names, at WalkItem::sysOff
  std::wstring dir;     // absolute UTF-16 path of the folder listed
};

}  // namespace

struct DirWalker::Impl final : detail::TreeWalk {
  // Grown at the end only, so that a listing stays where it is while the walk is below it.
  std::deque<Level> levels;

  // Lists the folder `lv.dir` into `lv`. False (and `lv` empty) when it cannot be read to its end.
  static bool list(Level& lv, DWORD* errOut) {
    lv.names.clear();
    lv.wnames.clear();
    lv.items.clear();
    std::size_t base = lv.dir.size();
    lv.dir.append(L"\\*");
    WIN32_FIND_DATAW fd;
    UniqueFind h(FindFirstFileExW(lv.dir.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH));
    lv.dir.resize(base);
    if (!h) {
      DWORD e = GetLastError();
      if (errOut) *errOut = e;
      // A drive's root has no "." entry, so an empty one reports "file not found".
      return e == ERROR_FILE_NOT_FOUND;
    }
    do {
      const wchar_t* nm = fd.cFileName;
      if (detail::isDotEntry(nm)) continue;
      int wlen = static_cast<int>(wcslen(nm));
      detail::WalkItem it;
      it.nameOff = static_cast<std::uint32_t>(lv.names.size());
      if (!appendNarrowExact(lv.names, std::wstring_view(nm, wlen))) {
        lv.names.resize(it.nameOff);  // a name with no UTF-8 form cannot be reported
        continue;
      }
      it.nameLen = static_cast<std::uint32_t>(lv.names.size() - it.nameOff);
      it.sysOff = static_cast<std::uint32_t>(lv.wnames.size());
      it.sysLen = static_cast<std::uint32_t>(wlen);
      lv.wnames.append(nm, wlen);
      DWORD a = fd.dwFileAttributes;
      // Symbolic links and junctions are name surrogates; other reparse points (cloud placeholders,
      // deduplicated files) are ordinary files and folders for us.
      bool link = (a & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(fd.dwReserved0);
      it.info.isLink = link;
      it.info.isDir = !link && (a & FILE_ATTRIBUTE_DIRECTORY);
      it.info.size = (static_cast<std::int64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
      it.info.mtimeNs = filetimeToUnixNs(fd.ftLastWriteTime);
      lv.items.push_back(it);
    } while (FindNextFileW(h.get(), &fd));
    if (DWORD e = GetLastError(); e != ERROR_NO_MORE_FILES) {
      if (errOut) *errOut = e;
      lv.names.clear();
      lv.wnames.clear();
      lv.items.clear();
      return false;
    }
    lv.sortUnique();
    return true;
  }

  Level& at(std::size_t depth) {
    if (levels.size() <= depth) levels.resize(depth + 1);
    return levels[depth];
  }
  detail::WalkLevel& level(std::size_t depth) override { return at(depth); }

  bool descend(std::size_t depth, const detail::WalkItem& it) override {
    const Level& lv = at(depth);
    Level& next = at(depth + 1);
    next.dir.assign(lv.dir);
    next.dir.push_back(L'\\');
    next.dir.append(lv.wnames, it.sysOff, it.sysLen);
    return list(next, nullptr);
  }

  Result<> walk(const Context& ctx, DirVisitor& v) { return visitFrom(ctx, v); }
};

DirWalker::DirWalker() : impl_(std::make_unique<Impl>()) {}
DirWalker::~DirWalker() = default;

Result<> DirWalker::walk(const Context& ctx, std::string_view root, DirVisitor& visitor) {
  std::string r(root);
  auto exact = widenExact(r);
  if (r.empty() || !exact) return fail(Error(fmt::format("open {}: invalid path", r)));
  std::wstring w = std::move(*exact);
  std::replace(w.begin(), w.end(), L'/', L'\\');

  // The absolute form with the long-path prefix ("\\?\C:\x" or "\\?\UNC\server\share\x").
  std::wstring abs;
  if (w.rfind(L"\\\\?\\", 0) == 0) {
    abs = w;
  } else {
    DWORD len = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (len == 0) return fail(osError("open " + r, GetLastError()));
    std::wstring full(len, L'\0');
    len = GetFullPathNameW(w.c_str(), len, full.data(), nullptr);
    if (len == 0) return fail(osError("open " + r, GetLastError()));
    full.resize(len);
    if (full.rfind(L"\\\\", 0) == 0) {
      abs = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
      abs = L"\\\\?\\" + full;
    }
  }
  while (abs.size() > 4 && abs.back() == L'\\' && abs[abs.size() - 2] != L':') abs.pop_back();

  // The root must be a folder (links to one are followed).
  DWORD attrs = GetFileAttributesW(abs.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(osError("open " + r, GetLastError()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return fail(Error(fmt::format("open {}: not a directory", r), ErrorKind::Io));

  Level& top = impl_->at(0);
  top.dir = std::move(abs);
  DWORD e = 0;
  if (!Impl::list(top, &e)) return fail(osError("list " + r, e));
  return impl_->walk(ctx, visitor);
}

}  // namespace wendlo::platform
