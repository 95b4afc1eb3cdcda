#include "watch/watch.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/fs/dirnotify.hpp"
#include "platform/fs/dirwalk.hpp"

namespace wendlo::watch {

namespace {

// Orders paths the way a walk produces them: component by component, i.e. bytewise with "/" below
// every other byte, so a folder's contents follow it directly (/a, /a/x, /a-b, /a.txt).
int comparePaths(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0) return 0;
  std::size_t n = std::min(a.size(), b.size());
  auto [pa, pb] = std::mismatch(a.data(), a.data() + n, b.data());
  if (pa == a.data() + n) return a.size() < b.size() ? -1 : 1;
  auto key = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '/' ? 0u : u + 1u;
  };
  return key(*pa) < key(*pb) ? -1 : 1;
}

}  // namespace

std::string_view opName(Op op) {
  switch (op) {
    case Op::Create:
      return "create";
    case Op::Modify:
      return "modify";
    case Op::Delete:
      return "delete";
  }
  return "";
}

json::Ordered toJSON(const Event& e) {
  json::Ordered o;
  o["path"] = e.Path;
  o["op"] = std::string(opName(e.Op));
  return o;
}

std::string Summarize(const std::vector<Event>& events) {
  std::string s;
  for (const auto& e : events) {
    if (!s.empty()) s.push_back(' ');
    s.append(opName(e.Op));
    s.push_back(':');
    s.append(e.Path);
  }
  return s;
}

std::vector<std::string> Paths(const std::vector<Event>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(e.Path);
  return out;
}

// ---- snapshots --------------------------------------------------------------------------------

std::optional<FileSig> Snapshot::find(std::string_view p) const {
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = comparePaths(path(mid), p);
    if (c == 0) return sig(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::size_t Snapshot::memoryBytes() const {
  return paths_.capacity() + entries_.capacity() * sizeof(Entry);
}

Scanner::Scanner() : walker_(std::make_unique<platform::DirWalker>()) {}
Scanner::~Scanner() = default;

Result<> Scanner::scan(const Context& ctx, std::string_view root, Snapshot& out) {
  struct Visitor : platform::DirVisitor {
    Snapshot& s;
    explicit Visitor(Snapshot& s) : s(s) {}
    void entry(std::string_view rel, const platform::EntryInfo& info) override {
      std::uint64_t off = s.paths_.size();
      s.paths_.push_back('/');
      s.paths_.append(rel);
      s.entries_.push_back(
          {off, info.size, info.mtimeNs, static_cast<std::uint32_t>(rel.size() + 1), info.isDir});
    }
  };
  out.paths_.clear();
  out.entries_.clear();
  Visitor v(out);
  auto r = walker_->walk(ctx, root, v);
  if (ctx.done()) return ctx.err();
  if (!r) {
    // The root is gone or unreadable: nothing below it can be vouched for.
    out.paths_.clear();
    out.entries_.clear();
  }
  return {};
}

Snapshot scan(std::string_view root) {
  Snapshot s;
  Scanner sc;
  (void)sc.scan(Context::background(), root, s);
  return s;
}

namespace {

// Calls add(path, op) for each difference, walking both snapshots in step.
template <class Add>
void diffInto(const Snapshot& prev, const Snapshot& cur, Add&& add) {
  std::size_t i = 0, j = 0;
  while (i < prev.size() && j < cur.size()) {
    std::string_view p = prev.path(i), c = cur.path(j);
    int cmp = comparePaths(p, c);
    if (cmp < 0) {
      add(p, Op::Delete);
      i++;
    } else if (cmp > 0) {
      add(c, Op::Create);
      j++;
    } else {
      if (!(prev.sig(i) == cur.sig(j))) add(c, Op::Modify);
      i++;
      j++;
    }
  }
  for (; i < prev.size(); i++) add(prev.path(i), Op::Delete);
  for (; j < cur.size(); j++) add(cur.path(j), Op::Create);
}

}  // namespace

std::vector<Event> diff(const Snapshot& prev, const Snapshot& cur) {
  std::vector<Event> out;
  diffInto(prev, cur, [&](std::string_view p, Op op) { out.push_back({std::string(p), op}); });
  return out;
}

// ---- change notification ----------------------------------------------------------------------

namespace {

class SystemSource : public ChangeSource {
 public:
  bool follow(std::string_view root, const std::vector<std::string_view>& folders) override {
    return n_.follow(root, folders);
  }
  bool changed() override { return n_.changed(); }

 private:
  platform::DirNotifier n_;
};

// The folders of a snapshot, as ChangeSource::follow takes them.
void foldersOf(const Snapshot& s, std::vector<std::string_view>& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s.sig(i).isDir) out.push_back(s.path(i).substr(1));
  }
}

}  // namespace

std::unique_ptr<ChangeSource> systemChangeSource() {
  return std::make_unique<SystemSource>();
}

// ---- the watcher ------------------------------------------------------------------------------

// Debounce: the timer is armed once, by the walk that finds the first change of an empty batch, and
// no later walk restarts it, whether it finds more changes or none. Changes seen before it fires
// join the batch. Restarting it on every walk that finds something would hold a batch back for as
// long as something keeps changing (a log file written to all the time), and with a debounce not
// shorter than the interval, or walks slower than the interval minus the debounce, it would never
// fire at all. A fixed deadline bounds the delay of every change to the debounce after the walk
// that saw it first (plus a walk in progress, since walks and reports share one thread), and with
// the default settings a restart could never have merged anything anyway: the timer fires before
// the next walk.
//
// Skipped walks: a tick walks only when the change source cannot vouch for the folder, reports a
// change, or the last walk is FullWalk old. The source is asked before the walk, so what changes
// while a walk runs is reported to the next tick, which walks again; a skipped tick therefore
// delays nothing, and the batches are those the walks would have given anyway. The full walk
// catches what notification cannot see (files changed through a memory mapping, changes on a
// network share made elsewhere).
Result<> Watcher::Run(const Context& ctx, const Emit& emit) const {
  const auto interval = Interval > Duration::zero() ? Interval : kDefaultInterval;
  const auto debounce = Debounce > Duration::zero() ? Debounce : kDefaultDebounce;
  const auto fullWalk = FullWalk > Duration::zero() ? FullWalk : kDefaultFullWalk;

  std::unique_ptr<ChangeSource> source;
  if (!Poll) source = Source ? Source() : systemChangeSource();
  std::vector<std::string_view> folders;
  bool notified = false;  // the source vouches for the folder since the last walk
  auto follow = [&](const Snapshot& s) {
    if (!source) return;
    foldersOf(s, folders);
    notified = source->follow(Root, folders);
  };

  Scanner scanner;
  Snapshot prev, cur;
  auto lastWalk = Clock::now();
  if (!scanner.scan(ctx, Root, prev)) return ctx.err();
  follow(prev);

  std::map<std::string, Op, std::less<>> pending;  // kept in byte order of the path
  bool armed = false;                              // the debounce timer
  Clock::time_point fireAt{};
  auto nextTick = Clock::now() + interval;
  std::mutex mu;  // only for waiting; nothing else shares this state
  std::condition_variable_any cv;

  for (;;) {
    auto until = (armed && fireAt < nextTick) ? fireAt : nextTick;
    {
      std::unique_lock lock(mu);
      waitCtx(ctx, cv, lock, until, [] { return false; });
    }
    if (ctx.done()) return ctx.err();
    auto now = Clock::now();

    if (armed && now >= fireAt) {
      armed = false;
      if (!pending.empty()) {
        std::vector<Event> batch;
        batch.reserve(pending.size());
        for (auto& [path, op] : pending) batch.push_back({path, op});
        pending.clear();
        if (emit) emit(batch);
      }
      continue;
    }
    if (now < nextTick) continue;

    // Like a ticker that drops ticks nobody took: after a long walk or emit the next walk starts
    // at once, and the ones missed meanwhile are not made up.
    nextTick += interval * ((now - nextTick) / interval + 1);

    if (source) {
      bool changed = source->changed();  // asked every tick, so that a full walk drains it too
      if (notified && !changed && now - lastWalk < fullWalk) continue;
    }
    lastWalk = now;
    if (!scanner.scan(ctx, Root, cur)) return ctx.err();
    diffInto(prev, cur, [&](std::string_view p, Op op) {
      auto it = pending.find(p);
      if (it == pending.end()) {
        pending.emplace(std::string(p), op);
      } else {
        it->second = op;
      }
    });
    if (!pending.empty() && !armed) {
      armed = true;
      fireAt = Clock::now() + debounce;
    }
    follow(cur);
    std::swap(prev, cur);
  }
}

}  // namespace wendlo::watch
