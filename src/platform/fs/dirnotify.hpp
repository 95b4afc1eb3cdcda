// Change notification for a folder tree, used to tell whether a walk of the tree can be skipped.
//
// A DirNotifier never says what changed, only whether anything may have: the walk stays the only
// source of truth, and the notifier's one job is to answer "nothing happened under the root" when
// that is certain. Every doubt answers "changed": lost or overflowed notifications, a root that is
// no longer the folder being watched, folders that were added to the watch after the walk had
// listed them.
//
// On Linux it keeps one inotify watch per folder, added as walks find new folders; on Windows one
// recursive ReadDirectoryChangesW on the root. Where notification is not available (no support,
// a network or user-space file system whose remote changes are never reported, the watch limit
// reached, a failure while running) follow() returns false and the caller walks every time.
//
// Thread-safety: one notifier belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace wendlo::platform {

class DirNotifier {
 public:
  struct Options {
    // The most folders watched at once (Linux, where each one costs a watch out of a limited
    // per-user supply); over it, notification is given up for the life of the notifier. Zero:
    // only the system's limit.
    std::size_t maxFolders = 0;
  };

  DirNotifier();
  explicit DirNotifier(Options opts);
  ~DirNotifier();
  DirNotifier(const DirNotifier&) = delete;
  DirNotifier& operator=(const DirNotifier&) = delete;

  // Called after each walk of `root`, with the folders that walk found (relative to the root,
  // "/" separators, no leading "/"). Starts watching on the first call and follows folders as
  // they appear and go. True when every change under the root from now on will make changed()
  // true; false when that cannot be promised (see above), in which case the caller must not rely
  // on changed().
  bool follow(std::string_view root, const std::vector<std::string_view>& folders);

  // Whether anything under the root may have changed since the previous call (or since the first
  // follow). Never blocks. Changes that happen during a walk stay counted for the next call, so
  // call this before walking, not after.
  bool changed();

  // False once notification has been given up for good (not available, over the limit, failed).
  bool usable() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendlo::platform
