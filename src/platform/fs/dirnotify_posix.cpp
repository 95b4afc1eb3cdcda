// Change notification on Linux: one inotify watch per folder of the tree.
//
// inotify is not recursive, so the folder list of every walk is compared with the watches held:
// new folders get a watch, folders that are gone give theirs back. A folder that gets its watch
// only after the walk listed it may have changed in between, so adding any watch makes the next
// changed() true; that costs one more walk whenever folders appear, and closes the gap.
//
// The watches are on inodes, not names, so the root is also checked by identity (device and inode
// of the path) on every changed(): a root renamed away, replaced, or reached through a renamed
// parent is noticed although no watch fires. Events are only counted, never interpreted, except
// IN_IGNORED (a watch the kernel dropped, so its folder must be watched again) and IN_Q_OVERFLOW.
#include "platform/fs/dirnotify.hpp"

#include "platform/fs/dirnotify_internal.hpp"

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/handle.hpp"
#endif

namespace wendlo::platform {

#if defined(__linux__)

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

// File systems where changes made by other machines or by a user-space server are never reported
// locally: inotify would stay silent while the folder changes.
bool remoteFileSystem(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul:  // CIFS
    case 0xFE534D42ul:  // SMB2
    case 0x65735546ul:  // FUSE
    case V9FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case 0x00C36400ul:  // Ceph
    case 0x013111A8ul:  // IBRIX
    case 0x47504653ul:  // GPFS
      return true;
    default:
      return false;
  }
}

struct InotifyNotifier final : DirNotifier::Impl {
  DirNotifier::Options opts;
  UniqueFd fd;
  std::string root;
  dev_t rootDev = 0;
  ino_t rootIno = 0;
  bool rootKnown = false;
  std::unordered_map<std::string, int> byPath;  // "" is the root
  std::unordered_map<int, std::string> byWd;
  alignas(struct inotify_event) char buf[16 * 1024];

  explicit InotifyNotifier(const DirNotifier::Options& o) : opts(o) {}

  void giveUp() {
    fd.reset();
    broken = true;
    byPath.clear();
    byWd.clear();
    rootKnown = false;
  }

  // Forgets every watch; the next follow starts over.
  void dropAll() {
    for (auto& [wd, path] : byWd) ::inotify_rm_watch(fd.get(), wd);
    byPath.clear();
    byWd.clear();
    rootKnown = false;
  }

  bool follow(std::string_view r, const std::vector<std::string_view>& folders) override {
    if (broken) return false;
    if (!fd) {
      std::string rs(r);
      if (remoteFileSystem(rs)) {
        giveUp();
        return false;
      }
      fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (!fd) {
        giveUp();
        return false;
      }
    }
    if (r != root) {
      dropAll();
      root.assign(r);
    }
    if (opts.maxFolders && folders.size() + 1 > opts.maxFolders) {
      giveUp();
      return false;
    }

    std::unordered_map<std::string, int> nextByPath;
    nextByPath.reserve(folders.size() + 1);
    std::unordered_set<int> used;
    used.reserve(folders.size() + 1);
    std::string full;
    // Returns false when watching must be given up.
    auto watch = [&](std::string_view rel, bool isRoot) {
      std::string key(rel);
      if (auto it = byPath.find(key); it != byPath.end()) {
        nextByPath.emplace(std::move(key), it->second);
        used.insert(it->second);
        return true;
      }
      full.assign(root);
      if (!isRoot) {
        full.push_back('/');
        full.append(rel);
      }
      int wd = ::inotify_add_watch(fd.get(), full.c_str(), kMask | (isRoot ? 0 : IN_DONT_FOLLOW));
      if (wd < 0) {
        if (errno == ENOSPC || errno == ENOMEM) {
          giveUp();
          return false;
        }
        // Gone or unreadable since the walk: its parent's watch reports whatever happens to it
        // next, and a folder the walk cannot list has no contents to miss.
        return !isRoot;
      }
      nextByPath.emplace(std::move(key), wd);
      used.insert(wd);
      dirty = true;
      return true;
    };

    if (!watch("", true)) {
      if (!broken) dropAll();
      return false;
    }
    if (!rootKnown) {
      struct stat st {};
      if (::stat(root.c_str(), &st) != 0) {
        dropAll();
        return false;
      }
      rootDev = st.st_dev;
      rootIno = st.st_ino;
      rootKnown = true;
    }
    for (auto f : folders) {
      if (!watch(f, false)) return false;
    }
    for (auto& [wd, path] : byWd) {
      if (!used.count(wd)) ::inotify_rm_watch(fd.get(), wd);
    }
    byWd.clear();
    for (auto& [path, wd] : nextByPath) byWd[wd] = path;
    byPath = std::move(nextByPath);
    return true;
  }

  bool changed() override {
    if (broken) return true;
    if (!fd) return true;
    bool any = dirty;
    dirty = false;
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        giveUp();
        return true;
      }
      if (n == 0) break;
      any = true;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_IGNORED) {
          // The kernel dropped this watch (its folder is gone, or was moved off the file
          // system); if the folder's path is still listed, the next follow watches it afresh.
          if (auto it = byWd.find(ev->wd); it != byWd.end()) {
            byPath.erase(it->second);
            if (it->second.empty()) rootKnown = false;
            byWd.erase(it);
          }
        }
      }
    }
    if (rootKnown) {
      struct stat st {};
      if (::stat(root.c_str(), &st) != 0 || st.st_dev != rootDev || st.st_ino != rootIno) {
        dropAll();
        return true;
      }
    }
    return any;
  }
};

}  // namespace

std::unique_ptr<DirNotifier::Impl> DirNotifier::Impl::make(const Options& opts) {
  return std::make_unique<InotifyNotifier>(opts);
}

#else  // no notification on this system: every walk happens

std::unique_ptr<DirNotifier::Impl> DirNotifier::Impl::make(const Options&) {
  struct None final : Impl {
    bool follow(std::string_view, const std::vector<std::string_view>&) override { return false; }
    bool changed() override { return true; }
  };
  auto none = std::make_unique<None>();
  none->broken = true;
  return none;
}

#endif

}  // namespace wendlo::platform
