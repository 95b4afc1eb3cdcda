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

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/fs/dirwalk.hpp"
#include "platform/fs/dirwalk_internal.hpp"

namespace wendlo::platform {

struct DirWalker::Impl final : detail::TreeWalk {
  // Grown at the end only, so that a listing stays where it is while the walk is below it.
  std::deque<detail::WalkLevel> levels;
  std::vector<char> buf = std::vector<char>(64 * 1024);
  int rootFd = -1;

  // Lists the folder open on `fd` into `lv` and reads each entry's metadata. False when the folder
  // cannot be read to its end; `lv` is then empty.
  bool list(int fd, detail::WalkLevel& lv) {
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
        if (detail::isDotEntry(nm)) continue;
        std::size_t len = std::strlen(nm);
        detail::WalkItem it;
        it.nameOff = static_cast<std::uint32_t>(lv.names.size());
        it.nameLen = static_cast<std::uint32_t>(len);
        lv.items.push_back(it);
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
    lv.sortUnique();
    return true;
  }

  detail::WalkLevel& level(std::size_t depth) override {
    if (levels.size() <= depth) levels.resize(depth + 1);
    return levels[depth];
  }

  // The folder's descriptor is closed on return, before the walk goes into it.
  bool descend(std::size_t depth, const detail::WalkItem&) override {
    UniqueFd fd(::openat(rootFd, path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd && list(fd.get(), level(depth + 1));
  }

  Result<> walk(const Context& ctx, DirVisitor& v, int root) {
    rootFd = root;
    auto res = visitFrom(ctx, v);
    rootFd = -1;
    return res;
  }
};

DirWalker::DirWalker() : impl_(std::make_unique<Impl>()) {}
DirWalker::~DirWalker() = default;

Result<> DirWalker::walk(const Context& ctx, std::string_view root, DirVisitor& visitor) {
  std::string r(root);
  UniqueFd fd(::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(osError("open " + r, errno));
  if (!impl_->list(fd.get(), impl_->level(0))) return fail(osError("list " + r, errno));
  return impl_->walk(ctx, visitor, fd.get());
}

}  // namespace wendlo::platform
