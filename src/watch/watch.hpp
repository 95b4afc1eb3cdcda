// The change watcher: walks the project folder at a fixed interval, compares each walk with the one
// before and reports what was created, modified or deleted, in debounced batches sorted by path.
//
// The walk is the only source of the events. The system's change notification only lets a walk be
// skipped when it reports that nothing under the folder changed since the last one; the folder is
// still walked in full every 30 seconds regardless, and at every interval whenever notification is
// not available or fails.
//
// Paths are "/" plus the path relative to the watched folder with "/" separators (/css/site.css);
// the folder itself is never recorded. A change that keeps both size and modification time is not
// seen; a rename shows as a deletion of the old path and a creation of the new one.
//
// Thread-safety: a Watcher is a plain settings record; Run keeps all of its state on the calling
// thread and calls `emit` on that same thread, so walks and `emit` never overlap. Several Runs (of
// the same or different Watchers) may run on different threads. A Snapshot or Scanner belongs to
// one thread at a time. The free functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace wendlo::platform {
class DirWalker;
}

namespace wendlo::watch {

enum class Op : std::uint8_t { Create, Modify, Delete };

// "create", "modify" or "delete".
std::string_view opName(Op op);

struct Event {
  std::string Path;
  watch::Op Op = watch::Op::Create;
  bool operator==(const Event&) const = default;
};

// {"path": ..., "op": ...}
json::Ordered toJSON(const Event& e);

// Each event as op ":" path, joined by single blanks, in the list's order ("" for none).
std::string Summarize(const std::vector<Event>& events);
// The events' paths, in the list's order.
std::vector<std::string> Paths(const std::vector<Event>& events);

// What one walk records of an entry.
struct FileSig {
  std::int64_t size = 0;     // bytes
  std::int64_t mtimeNs = 0;  // nanoseconds since 1970-01-01 00:00 UTC
  bool isDir = false;
  bool operator==(const FileSig&) const = default;
};

// The result of one walk: every path below the root with its FileSig. Paths are kept in one buffer
// in walk order (a folder before its contents, the names of one folder in byte order), which lets
// two snapshots be compared in one merge pass.
class Snapshot {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view path(std::size_t i) const {
    return {paths_.data() + entries_[i].off, entries_[i].len};
  }
  FileSig sig(std::size_t i) const {
    const Entry& e = entries_[i];
    return {e.size, e.mtimeNs, e.isDir};
  }
  // The entry for `path`, if recorded.
  std::optional<FileSig> find(std::string_view path) const;
  // Bytes held (paths and records), for measurements.
  std::size_t memoryBytes() const;

 private:
  friend class Scanner;
  struct Entry {  // 32 bytes; the path is paths_[off, off + len)
    std::uint64_t off;
    std::int64_t size, mtimeNs;
    std::uint32_t len;
    bool isDir;
  };
  std::string paths_;
  std::vector<Entry> entries_;
};

// Makes snapshots of one folder, reusing its buffers from walk to walk.
class Scanner {
 public:
  Scanner();
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Replaces `out` with a walk of `root`. A root that cannot be examined or listed (missing, moved
  // away, not accessible, not a folder) gives an empty snapshot. Fails only when `ctx` is done.
  Result<> scan(const Context& ctx, std::string_view root, Snapshot& out);

 private:
  std::unique_ptr<platform::DirWalker> walker_;
};

// One walk with a fresh Scanner.
Snapshot scan(std::string_view root);

// The changes from `prev` to `cur`: "create" for paths only in `cur`, "delete" for paths only in
// `prev`, "modify" for paths whose FileSig differs. Order not significant.
std::vector<Event> diff(const Snapshot& prev, const Snapshot& cur);

// Tells the watcher whether a walk may be skipped (the system's change notification by default).
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // Called after every walk with the root and the folders it found (relative, no leading "/").
  // True when changed() can be relied on until the next walk.
  virtual bool follow(std::string_view root, const std::vector<std::string_view>& folders) = 0;
  // Whether anything may have changed since the previous call; called before a walk.
  virtual bool changed() = 0;
};

// The system's change notification.
std::unique_ptr<ChangeSource> systemChangeSource();

struct Watcher {
  using Duration = std::chrono::milliseconds;
  using Emit = std::function<void(const std::vector<Event>&)>;

  std::string Root;      // the folder to watch
  Duration Interval{0};  // time between walks; zero or negative: 500 ms
  Duration Debounce{0};  // quiet period before a batch is reported; zero or negative: 300 ms
  // Longest time without a walk while notification reports nothing; zero or negative: 30 s.
  Duration FullWalk{0};
  // Walk at every interval, without asking the system's change notification.
  bool Poll = false;
  // Where notifications come from when not polling; empty: systemChangeSource().
  std::function<std::unique_ptr<ChangeSource>()> Source;

  static constexpr Duration kDefaultInterval{500};
  static constexpr Duration kDefaultDebounce{300};
  static constexpr Duration kDefaultFullWalk{30000};

  // Walks once as the baseline (what exists at start is never reported), then walks every Interval
  // (unless notification says nothing changed since the last walk, for at most FullWalk) and
  // reports the changes through `emit`, a non-empty list sorted by path in byte order, at most
  // Debounce after the walk that first saw them. Runs until `ctx` is done and returns its error;
  // a batch still pending then is dropped. Ticks that fall due during a walk or `emit` are not
  // made up: the next walk starts as soon as the current one or `emit` returns.
  Result<> Run(const Context& ctx, const Emit& emit) const;
};

}  // namespace wendlo::watch
