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

#include "platform/dirwalk.hpp"
#include "platform/os_error.hpp"
#include "platform/wide.hpp"

namespace wendlo::platform {

namespace {

constexpr std::int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 .. 1970-01-01

std::int64_t filetimeToUnixNs(const FILETIME& ft) {
  std::int64_t t = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kEpochDiff100ns) * 100;
}

}  // namespace

struct DirWalker::Impl {
  struct Item {
    std::uint32_t nameOff, nameLen;    // UTF-8 name in Level::names
    std::uint32_t wnameOff, wnameLen;  // UTF-16 name in Level::wnames
    EntryInfo info;
  };
  struct Level {
    std::string names;
    std::wstring wnames;
    std::vector<Item> items;
    std::string_view name(const Item& it) const { return {names.data() + it.nameOff, it.nameLen}; }
  };

  std::deque<Level> levels;
  std::string path;    // relative UTF-8 path of the entry being visited
  std::wstring wpath;  // absolute UTF-16 path of the folder being listed

  // Lists the folder `wpath` into `lv`. False (and `lv` empty) when it cannot be read to its end.
  bool list(Level& lv, DWORD* errOut) {
    lv.names.clear();
    lv.wnames.clear();
    lv.items.clear();
    std::size_t base = wpath.size();
    wpath.append(L"\\*");
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(wpath.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    wpath.resize(base);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (errOut) *errOut = e;
      // A drive's root has no "." entry, so an empty one reports "file not found".
      return e == ERROR_FILE_NOT_FOUND;
    }
    do {
      const wchar_t* nm = fd.cFileName;
      if (nm[0] == L'.' && (nm[1] == 0 || (nm[1] == L'.' && nm[2] == 0))) continue;
      int wlen = static_cast<int>(wcslen(nm));
      Item it{};
      it.nameOff = static_cast<std::uint32_t>(lv.names.size());
      if (!appendNarrowExact(lv.names, std::wstring_view(nm, wlen))) {
        lv.names.resize(it.nameOff);  // a name with no UTF-8 form cannot be reported
        continue;
      }
      it.nameLen = static_cast<std::uint32_t>(lv.names.size() - it.nameOff);
      it.wnameOff = static_cast<std::uint32_t>(lv.wnames.size());
      it.wnameLen = static_cast<std::uint32_t>(wlen);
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
    } while (FindNextFileW(h, &fd));
    DWORD e = GetLastError();
    FindClose(h);
    if (e != ERROR_NO_MORE_FILES) {
      if (errOut) *errOut = e;
      lv.names.clear();
      lv.wnames.clear();
      lv.items.clear();
      return false;
    }
    std::sort(lv.items.begin(), lv.items.end(),
              [&lv](const Item& a, const Item& b) { return lv.name(a) < lv.name(b); });
    // A name renamed back and forth during the listing can be returned twice.
    lv.items.erase(
        std::unique(lv.items.begin(), lv.items.end(),
                    [&lv](const Item& a, const Item& b) { return lv.name(a) == lv.name(b); }),
        lv.items.end());
    return true;
  }

  Result<> visit(const Context& ctx, std::size_t depth, DirVisitor& v) {
    if (ctx.done()) return ctx.err();
    if (levels.size() <= depth + 1) levels.resize(depth + 2);
    const Level& lv = levels[depth];
    Level& next = levels[depth + 1];
    std::size_t base = path.size();
    std::size_t wbase = wpath.size();
    for (const Item& it : lv.items) {
      path.resize(base);
      if (base) path.push_back('/');
      path.append(lv.name(it));
      v.entry(path, it.info);
      if (!it.info.isDir) continue;
      wpath.resize(wbase);
      wpath.push_back(L'\\');
      wpath.append(lv.wnames, it.wnameOff, it.wnameLen);
      if (!list(next, nullptr)) continue;
      if (auto r = visit(ctx, depth + 1, v); !r) return r;
    }
    path.resize(base);
    wpath.resize(wbase);
    return {};
  }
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

  auto& im = *impl_;
  if (im.levels.empty()) im.levels.resize(2);
  im.wpath = abs;
  im.path.clear();
  DWORD e = 0;
  if (!im.list(im.levels[0], &e)) return fail(osError("list " + r, e));
  return im.visit(ctx, 0, visitor);
}

}  // namespace wendlo::platform
