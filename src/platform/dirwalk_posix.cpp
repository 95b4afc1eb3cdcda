// Directory walk on POSIX: getdents64 on an open descriptor, one fstatat per entry relative to it.
//
// A folder is listed and every entry's metadata read while its descriptor is open; the descriptor
// is closed before descending, and subfolders are opened relative to the root's descriptor. That
// keeps at most two descriptors open however deep the tree is, so a deep project cannot starve the
// rest of the process of descriptors. The per-depth buffers are kept between walks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/dirwalk.hpp"
#include "platform/handle.hpp"
#include "platform/os_error.hpp"

namespace wendlo::platform {

struct DirWalker::Impl {
  struct Item {
    std::uint32_t nameOff;
    std::uint32_t nameLen;
    EntryInfo info;
  };
  // The listing of one folder, sorted by name.
  struct Level {
    std::string names;
    std::vector<Item> items;
    std::string_view name(const Item& it) const { return {names.data() + it.nameOff, it.nameLen}; }
  };

  std::deque<Level> levels;  // levels[d] holds the folder being visited at depth d
  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::string path;  // relative path of the entry being visited
  int rootFd = -1;

  // Lists the folder open on `fd` into `lv` and reads each entry's metadata. False when the folder
  // cannot be read to its end; `lv` is then empty.
  bool list(int fd, Level& lv) {
    lv.names.clear();
    lv.items.clear();
    for (;;) {
      ssize_t n = ::getdents64(fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        lv.names.clear();
        lv.items.clear();
        return false;
      }
      for (ssize_t off = 0; off < n;) {
        auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
        off += d->d_reclen;
        const char* nm = d->d_name;
        if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
        std::size_t len = std::strlen(nm);
        lv.items.push_back(
            {static_cast<std::uint32_t>(lv.names.size()), static_cast<std::uint32_t>(len), {}});
        lv.names.append(nm, len + 1);  // keep the NUL: fstatat needs a C string
      }
    }
    // Entries whose metadata cannot be read (gone since the listing, no permission) are dropped.
    std::size_t kept = 0;
    for (auto& it : lv.items) {
      struct stat st;
      if (::fstatat(fd, lv.names.data() + it.nameOff, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) !=
          0)
        continue;
      it.info.size = st.st_size;
      it.info.mtimeNs =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      it.info.isDir = S_ISDIR(st.st_mode);
      it.info.isLink = S_ISLNK(st.st_mode);
      lv.items[kept++] = it;
    }
    lv.items.resize(kept);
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
    for (const Item& it : lv.items) {
      path.resize(base);
      if (base) path.push_back('/');
      path.append(lv.name(it));
      v.entry(path, it.info);
      if (!it.info.isDir) continue;
      bool listed;
      {
        UniqueFd fd(
            ::openat(rootFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        listed = fd && list(fd.get(), next);
      }  // closed before descending
      if (!listed) continue;
      if (auto r = visit(ctx, depth + 1, v); !r) return r;
    }
    path.resize(base);
    return {};
  }
};

DirWalker::DirWalker() : impl_(std::make_unique<Impl>()) {}
DirWalker::~DirWalker() = default;

Result<> DirWalker::walk(const Context& ctx, std::string_view root, DirVisitor& visitor) {
  std::string r(root);
  UniqueFd fd(::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(osError("open " + r, errno));
  if (impl_->levels.empty()) impl_->levels.resize(2);
  if (!impl_->list(fd.get(), impl_->levels[0])) return fail(osError("list " + r, errno));
  impl_->rootFd = fd.get();
  impl_->path.clear();
  auto res = impl_->visit(ctx, 0, visitor);
  impl_->rootFd = -1;
  return res;
}

}  // namespace wendlo::platform
