#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs/dirnotify.hpp"
#include "test_support/files.hpp"
#include "test_support/tempdir.hpp"
#include "test_support/wait.hpp"
#include "util/paths.hpp"
#include "watch/watch.hpp"

using namespace wendlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using watch::Event;
using watch::Op;

namespace {

// A folder for one test: `root` is watched, `stage` (beside it, same volume) is where changes are
// prepared so that they land in `root` with one rename and no walk can see them half made.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(root());
    fs::create_directories(stage());
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path stage() const { return dir_.path() / "stage"; }
  fs::path base() const { return dir_.path(); }

  // Writes a file below the root directly.
  void write(const std::string& rel, const std::string& data) const {
    test::writeFile(root() / rel, data);
  }
  // Makes a file in the stage and renames it into place in one step.
  void put(const std::string& rel, const std::string& data) const {
    auto tmp = stage() / ("put-" + std::to_string(n_++));
    test::writeFile(tmp, data);
    fs::rename(tmp, root() / rel);
  }

 private:
  test::TempDir dir_;
  mutable int n_ = 0;
};

// Windows refuses to rename a folder while any handle below it is open, which includes the
// watcher's listing of one of its folders at that moment; such a refusal is retried.
void renameFolder(const fs::path& from, const fs::path& to) {
  auto end = Clock::now() + 5s;
  for (;;) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (Clock::now() > end) throw fs::filesystem_error("rename", from, to, ec);
    sleepCtx(Context::background(), 5ms);
  }
}

std::vector<std::string> snapshotPaths(const watch::Snapshot& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i++) out.emplace_back(s.path(i));
  return out;
}

std::vector<Event> sorted(std::vector<Event> v) {
  std::sort(v.begin(), v.end(), [](const Event& a, const Event& b) { return a.Path < b.Path; });
  return v;
}

// Runs a Watcher on its own thread and collects its batches.
class Running {
 public:
  Running(watch::Watcher w, std::function<void(const std::vector<Event>&)> hook = {})
      : w_(std::move(w)), hook_(std::move(hook)) {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx] {
      result_ = w_.Run(ctx, [this](const std::vector<Event>& batch) {
        if (hook_) hook_(batch);
        std::lock_guard lock(mu_);
        batches_.push_back(batch);
        times_.push_back(Clock::now());
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      finished_ = true;
      cv_.notify_all();
    });
  }
  ~Running() { stop(); }

  Result<> stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  // Waits for a batch (counting from index `from`) that satisfies `pred`; returns its index.
  std::optional<std::size_t> waitFor(std::size_t from,
                                     const std::function<bool(const std::vector<Event>&)>& pred,
                                     Clock::duration timeout = 5s) {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < batches_.size(); i++) {
        if (pred(batches_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }
  std::vector<Event> batch(std::size_t i) {
    std::lock_guard lock(mu_);
    return batches_.at(i);
  }
  Clock::time_point time(std::size_t i) {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }

  // Returns once the baseline walk is behind: drops probe files into the root until the latest
  // one is reported (one made before the baseline walk never is; once the latest is reported, so
  // are all made before it). Returns the number of batches seen so far; every one of them held
  // probes only.
  std::size_t sync(const Sandbox& sb, Clock::duration perProbe = 300ms) {
    for (int i = 0; i < 40; i++) {
      std::string name = "/.probe" + std::to_string(i);
      sb.put(name.substr(1), "p");
      auto idx = waitFor(
          0,
          [&](const std::vector<Event>& b) {
            return std::any_of(b.begin(), b.end(), [&](const Event& e) { return e.Path == name; });
          },
          perProbe);
      if (idx) {
        std::size_t n = count();
        for (std::size_t k = 0; k < n; k++) {
          for (const auto& e : batch(k)) {
            EXPECT_EQ(e.Path.rfind("/.probe", 0), 0u) << "reported at start: " << e.Path;
            EXPECT_EQ(e.Op, Op::Create);
          }
        }
        return n;
      }
    }
    ADD_FAILURE() << "the watcher never reported a probe file";
    return count();
  }

 private:
  watch::Watcher w_;
  std::function<void(const std::vector<Event>&)> hook_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<Event>> batches_;
  std::vector<Clock::time_point> times_;
  bool finished_ = false;
  Result<> result_;
  std::jthread thread_;
};

watch::Watcher fast(const Sandbox& sb, bool poll = false) {
  watch::Watcher w{pathString(sb.root()), 20ms, 40ms};
  w.Poll = poll;
  return w;
}

// The same behaviour with the system's change notification and with plain polling.
class WatchModes : public testing::TestWithParam<bool> {};
std::string modeName(const testing::TestParamInfo<bool>& i) {
  return i.param ? "Poll" : "Notify";
}

}  // namespace

// ---- summaries --------------------------------------------------------------------------------

TEST(WatchText, SummarizePathsAndJSON) {
  std::vector<Event> evs{{"/a.html", Op::Create}, {"/old.png", Op::Delete}, {"/x y", Op::Modify}};
  EXPECT_EQ(watch::Summarize(evs), "create:/a.html delete:/old.png modify:/x y");
  EXPECT_EQ(watch::Paths(evs), (std::vector<std::string>{"/a.html", "/old.png", "/x y"}));
  EXPECT_EQ(watch::Summarize({}), "");
  EXPECT_TRUE(watch::Paths({}).empty());
  EXPECT_EQ(json::encode(watch::toJSON(evs[1])), R"({"path":"/old.png","op":"delete"})");
}

// ---- walks ------------------------------------------------------------------------------------

TEST(WatchScan, RecordsEveryEntryFolderFirstRootExcluded) {
  Sandbox sb;
  sb.write("a/x", "1");
  sb.write("a-b", "22");
  sb.write("a.txt", "333");
  sb.write(".hidden", "");
  sb.write(".git/config", "[core]");
  sb.write("B/deep/er/f.bin", std::string(5000, 'z'));
  fs::create_directories(sb.root() / "empty");

  auto s = watch::scan(pathString(sb.root()));
  // Names sort bytewise within a folder, and a folder's contents follow it directly.
  std::vector<std::string> want{"/.git",   "/.git/config", "/.hidden",         "/B",
                                "/B/deep", "/B/deep/er",   "/B/deep/er/f.bin", "/a",
                                "/a/x",    "/a-b",         "/a.txt",           "/empty"};
  EXPECT_EQ(snapshotPaths(s), want);
  for (const auto& p : want) {
    auto sig = s.find(p);
    ASSERT_TRUE(sig) << p;
    bool dir = fs::is_directory(sb.root() / p.substr(1));
    EXPECT_EQ(sig->isDir, dir) << p;
    if (!dir) {
      EXPECT_EQ(sig->size, static_cast<std::int64_t>(fs::file_size(sb.root() / p.substr(1)))) << p;
    }
    EXPECT_GT(sig->mtimeNs, 1'500'000'000'000'000'000LL) << p;  // after 2017
  }
  for (std::string missing : {"", "/", "/a/", "/A", "/a/y", "/b", "/zz"}) {
    EXPECT_FALSE(s.find(missing)) << missing;
  }

  // Modification times are those the file system reports (to its own precision, at worst 100 ns).
  fs::last_write_time(sb.root() / "a.txt", fs::file_time_type::clock::now() - 3h);
  auto t = fs::last_write_time(sb.root() / "a.txt");
  auto wantNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    fs::file_time_type::clock::to_sys(t).time_since_epoch())
                    .count();
  auto s2 = watch::scan(pathString(sb.root()));
  ASSERT_TRUE(s2.find("/a.txt"));
  EXPECT_LT(std::llabs(s2.find("/a.txt")->mtimeNs - wantNs), 100) << s2.find("/a.txt")->mtimeNs;
}

TEST(WatchScan, UnusableRootGivesEmptySnapshot) {
  Sandbox sb;
  sb.write("file.txt", "x");
  for (auto p :
       {sb.base() / "nowhere", sb.root() / "file.txt", sb.base() / "no" / "such" / "dir"}) {
    EXPECT_TRUE(watch::scan(pathString(p)).empty()) << pathString(p);
  }
  EXPECT_TRUE(watch::scan("").empty());
}

TEST(WatchScan, LinksRecordedNotFollowed) {
  Sandbox sb;
  test::writeFile(sb.stage() / "outside" / "secret.txt", "s");
  sb.write("real.txt", "r");
  std::error_code ec1, ec2;
  fs::create_directory_symlink(sb.stage() / "outside", sb.root() / "dirlink", ec1);
  fs::create_symlink(sb.root() / "real.txt", sb.root() / "filelink", ec2);
  if (ec1 || ec2)
    GTEST_SKIP() << "cannot create symbolic links here: " << (ec1 ? ec1 : ec2).message();

  auto s = watch::scan(pathString(sb.root()));
  EXPECT_EQ(snapshotPaths(s), (std::vector<std::string>{"/dirlink", "/filelink", "/real.txt"}));
  ASSERT_TRUE(s.find("/dirlink"));
  EXPECT_FALSE(s.find("/dirlink")->isDir);

  // A root that is itself a link to a folder is followed.
  fs::create_directory_symlink(sb.root(), sb.base() / "rootlink", ec1);
  if (!ec1) {
    EXPECT_EQ(watch::scan(pathString(sb.base() / "rootlink")).size(), 3u);
  }
}

TEST(WatchScan, UnlistableFolderRecordedWithoutContents) {
  Sandbox sb;
  sb.write("locked/inner.txt", "i");
  sb.write("open/x.txt", "x");
  fs::permissions(sb.root() / "locked", fs::perms::none);
  std::error_code ec;
  fs::directory_iterator probe(sb.root() / "locked", ec);
  if (!ec) {
    fs::permissions(sb.root() / "locked", fs::perms::owner_all);
    GTEST_SKIP() << "folder permissions are not enforced here (running as an administrator?)";
  }
  auto s = watch::scan(pathString(sb.root()));
  fs::permissions(sb.root() / "locked", fs::perms::owner_all);
  EXPECT_EQ(snapshotPaths(s), (std::vector<std::string>{"/locked", "/open", "/open/x.txt"}));
}

TEST(WatchDiff, MergesSnapshotsInWalkOrder) {
  Sandbox sb;
  sb.write("a/x", "1");
  sb.write("a-b", "2");
  sb.write("a.txt", "3");
  sb.write("keep/k", "k");
  sb.write("z", "z");
  auto prev = watch::scan(pathString(sb.root()));
  EXPECT_TRUE(watch::diff(prev, prev).empty());

  sb.write("a/y", "new");           // create inside a folder that sorts before "a-b"
  sb.write("a-b", "changed size");  // modify
  fs::remove(sb.root() / "a.txt");  // delete
  sb.write("a.zip", "");            // create between existing names
  fs::remove(sb.root() / "z");      // delete at the end
  fs::rename(sb.root() / "keep", sb.root() / "kept");  // a folder renamed: its whole subtree
  auto cur = watch::scan(pathString(sb.root()));

  auto got = sorted(watch::diff(prev, cur));
  std::erase_if(
      got, [](const Event& e) { return e.Path == "/a"; });  // folder time: file-system dependent
  EXPECT_EQ(got, (std::vector<Event>{{"/a-b", Op::Modify},
                                     {"/a.txt", Op::Delete},
                                     {"/a.zip", Op::Create},
                                     {"/a/y", Op::Create},
                                     {"/keep", Op::Delete},
                                     {"/keep/k", Op::Delete},
                                     {"/kept", Op::Create},
                                     {"/kept/k", Op::Create},
                                     {"/z", Op::Delete}}));

  // A file replaced by a folder of the same name is a modification.
  auto before = watch::scan(pathString(sb.root()));
  fs::remove(sb.root() / "a.zip");
  fs::create_directory(sb.root() / "a.zip");
  auto after = watch::scan(pathString(sb.root()));
  auto d = watch::diff(before, after);
  EXPECT_NE(std::find(d.begin(), d.end(), Event{"/a.zip", Op::Modify}), d.end());
}

// ---- the running watcher ----------------------------------------------------------------------

struct Scenario {
  const char* name;
  std::function<void(const Sandbox&)> setup;   // before the watcher starts
  std::function<void(const Sandbox&)> change;  // after its baseline walk
  std::vector<Event> want;                     // the next batch, exactly
};

TEST_P(WatchModes, Scenarios) {
  const std::vector<Scenario> table{
      {"create",
       [](const Sandbox& sb) { sb.write("keep.txt", "k"); },
       [](const Sandbox& sb) { sb.put("a.html", "<p>hi</p>"); },
       {{"/a.html", Op::Create}}},
      {"modify size",
       [](const Sandbox& sb) { sb.write("a.txt", "x"); },
       [](const Sandbox& sb) { std::ofstream(sb.root() / "a.txt", std::ios::app) << "more"; },
       {{"/a.txt", Op::Modify}}},
      {"modify time only",
       [](const Sandbox& sb) { sb.write("a.txt", "x"); },
       [](const Sandbox& sb) {
         fs::last_write_time(sb.root() / "a.txt", fs::file_time_type::clock::now() - 1h);
       },
       {{"/a.txt", Op::Modify}}},
      {"delete",
       [](const Sandbox& sb) {
         sb.write("a.txt", "a");
         sb.write("b.txt", "b");
       },
       [](const Sandbox& sb) { fs::remove(sb.root() / "b.txt"); },
       {{"/b.txt", Op::Delete}}},
      {"rename",
       [](const Sandbox& sb) { sb.write("a.html", "a"); },
       [](const Sandbox& sb) { fs::rename(sb.root() / "a.html", sb.root() / "b.html"); },
       {{"/a.html", Op::Delete}, {"/b.html", Op::Create}}},
      {"rename sorts by path",
       [](const Sandbox& sb) { sb.write("z.html", "z"); },
       [](const Sandbox& sb) { fs::rename(sb.root() / "z.html", sb.root() / "m.html"); },
       {{"/m.html", Op::Create}, {"/z.html", Op::Delete}}},
      {"new folder with a file",
       [](const Sandbox& sb) { sb.write("index.html", "i"); },
       [](const Sandbox& sb) {
         test::writeFile(sb.stage() / "docs" / "a.html", "doc");
         fs::rename(sb.stage() / "docs", sb.root() / "docs");
       },
       {{"/docs", Op::Create}, {"/docs/a.html", Op::Create}}},
  };
  for (const auto& sc : table) {
    SCOPED_TRACE(sc.name);
    Sandbox sb;
    sc.setup(sb);
    Running run(fast(sb, GetParam()));
    std::size_t from = run.sync(sb);
    sc.change(sb);
    auto idx = run.waitFor(from, [](const std::vector<Event>&) { return true; });
    ASSERT_TRUE(idx) << "no batch";
    EXPECT_EQ(run.batch(*idx), sc.want);
    auto r = run.stop();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  }
}

TEST_P(WatchModes, RootMovedAwayAndBack) {
  Sandbox sb;
  sb.write("a.txt", "a");
  sb.write("d/b.txt", "b");
  Running run(fast(sb, GetParam()));
  std::size_t from = run.sync(sb);

  auto known = watch::scan(pathString(sb.root()));
  std::vector<Event> gone, back;
  for (std::size_t i = 0; i < known.size(); i++) {
    gone.push_back({std::string(known.path(i)), Op::Delete});
    back.push_back({std::string(known.path(i)), Op::Create});
  }
  gone = sorted(gone);
  back = sorted(back);

  renameFolder(sb.root(), sb.base() / "away");
  auto i1 = run.waitFor(from, [](const std::vector<Event>&) { return true; });
  ASSERT_TRUE(i1);
  EXPECT_EQ(run.batch(*i1), gone);

  renameFolder(sb.base() / "away", sb.root());
  auto i2 = run.waitFor(*i1 + 1, [](const std::vector<Event>&) { return true; });
  ASSERT_TRUE(i2);
  EXPECT_EQ(run.batch(*i2), back);
}

INSTANTIATE_TEST_SUITE_P(WatchRun, WatchModes, testing::Values(false, true), modeName);

TEST(WatchRun, CancelWhilePendingReportsNothing) {
  Sandbox sb;
  // A debounce far beyond the test: whatever is found stays pending.
  Running run(watch::Watcher{pathString(sb.root()), 10ms, 1h});
  auto start = Clock::now();
  for (int i = 0; i < 30; i++) {
    sb.put("f" + std::to_string(i), "x");
    sleepCtx(Context::background(), 10ms);
  }
  auto r = run.stop();
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_EQ(run.count(), 0u);

  // A deadline ends it the same way, with the deadline's error.
  auto [ctx, cancel] = Context::background().withTimeout(100ms);
  auto r2 = watch::Watcher{pathString(sb.root()), 10ms, 1h}.Run(
      ctx, [](const std::vector<Event>&) { ADD_FAILURE() << "emit called"; });
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(ErrorKind::Deadline));
}

// A timer restarted by every walk that finds something would never fire here: the debounce is
// longer than the interval and the file changes between every two walks.
TEST(WatchRun, DebounceFiresWhileChangesKeepComing) {
  Sandbox sb;
  sb.write("busy.log", "");
  Running run(watch::Watcher{pathString(sb.root()), 15ms, 120ms});
  std::size_t from = run.sync(sb);

  std::atomic<bool> stop{false};
  auto writerStart = Clock::now();
  std::jthread writer([&] {
    int n = 0;
    while (!stop && Clock::now() - writerStart < 10s) {
      std::ofstream(sb.root() / "busy.log", std::ios::app) << "line " << n++ << "\n";
      sleepCtx(Context::background(), 3ms);
    }
  });
  auto hasBusy = [](const std::vector<Event>& b) {
    return std::find(b.begin(), b.end(), Event{"/busy.log", Op::Modify}) != b.end();
  };
  auto first = run.waitFor(from, hasBusy, 8s);
  ASSERT_TRUE(first) << "no batch while the file kept changing";
  auto second = run.waitFor(*first + 1, hasBusy, 8s);
  ASSERT_TRUE(second) << "only one batch while the file kept changing";
  stop = true;
  EXPECT_LT(run.time(*first) - writerStart, 4s * test::kSlowdown);
}

// Interval 0 or negative means 500 ms, Debounce 0 or negative 300 ms. A change made 50 ms after a
// batch is seen by the walk about 500 ms after the one before that batch, and reported 300 ms
// later.
TEST(WatchRun, NonPositiveDurationsUseDefaults) {
  struct Row {
    int intervalMs, debounceMs;
  };
  for (Row row : {Row{0, -1}, Row{-5, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << "interval " << row.intervalMs << " debounce " << row.debounceMs);
    Sandbox sb;
    Running run(watch::Watcher{pathString(sb.root()), std::chrono::milliseconds(row.intervalMs),
                               std::chrono::milliseconds(row.debounceMs)});
    std::size_t from = run.sync(sb, 2s);
    ASSERT_GT(from, 0u);
    Clock::time_point batchAt = run.time(from - 1);
    std::this_thread::sleep_until(batchAt + 50ms);
    auto changedAt = Clock::now();
    sb.put("late.txt", "l");
    auto idx = run.waitFor(
        from, [](const std::vector<Event>&) { return true; }, 5s);
    ASSERT_TRUE(idx);
    EXPECT_EQ(run.batch(*idx), (std::vector<Event>{{"/late.txt", Op::Create}}));
    auto reportedAt = run.time(*idx);
    EXPECT_GE(reportedAt - changedAt, 280ms) << "debounce shorter than 300 ms";
    EXPECT_GE(reportedAt - batchAt, 400ms) << "walks closer than 500 ms";
    EXPECT_LT(reportedAt - batchAt, 3s * test::kSlowdown);
  }
}

// ---- skipping walks -----------------------------------------------------------------------------

namespace {

// A change source with fixed answers that counts how often it is asked: follow() is called after
// every walk, changed() at every tick that considers one.
struct FakeSource : watch::ChangeSource {
  struct Counts {
    std::atomic<int> follows{0}, asks{0};
  };
  FakeSource(std::shared_ptr<Counts> c, bool vouches, bool reports)
      : c(std::move(c)), vouches(vouches), reports(reports) {}
  bool follow(std::string_view, const std::vector<std::string_view>&) override {
    c->follows++;
    return vouches;
  }
  bool changed() override {
    c->asks++;
    return reports;
  }
  std::shared_ptr<Counts> c;
  bool vouches, reports;
};

using test::eventually;

}  // namespace

// A tick walks when the source cannot vouch for the folder or reports a change, and otherwise
// only once the last walk is FullWalk old; a change unseen by the source is then still reported.
TEST(WatchRun, WalksSkippedOnlyWhileTheSourceVouchesForQuiet) {
  struct Row {
    const char* name;
    bool vouches, reports;
    std::chrono::milliseconds fullWalk;
    bool walksEveryTick;
  };
  const Row rows[] = {
      {"quiet", true, false, 1h, false},
      {"quiet, full walks", true, false, 100ms, false},
      {"reports changes", true, true, 1h, true},
      {"cannot vouch", false, false, 1h, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox sb;
    auto counts = std::make_shared<FakeSource::Counts>();
    watch::Watcher w{pathString(sb.root()), 10ms, 20ms};
    w.FullWalk = row.fullWalk;
    w.Source = [&] { return std::make_unique<FakeSource>(counts, row.vouches, row.reports); };
    Running run(w);
    ASSERT_TRUE(eventually([&] { return counts->asks >= 20; }));
    int walks = counts->follows - 1;  // the baseline walk is followed too
    if (row.walksEveryTick) {
      EXPECT_GE(walks, 19);
    } else if (row.fullWalk == 1h) {
      EXPECT_EQ(walks, 0);
    }
    if (row.fullWalk == 1h && !row.walksEveryTick) continue;  // the change would never be seen
    sb.put("a.html", "a");
    auto idx = run.waitFor(0, [](const std::vector<Event>&) { return true; });
    ASSERT_TRUE(idx);
    EXPECT_EQ(run.batch(*idx), (std::vector<Event>{{"/a.html", Op::Create}}));
  }
}

// The system's notification, below the watcher: what it must report, and where it gives up.
TEST(WatchNotify, ReportsChangesAnywhereBelowTheRoot) {
  Sandbox sb;
  sb.write("d/e/old.txt", "o");
  platform::DirNotifier n;
  std::string root = pathString(sb.root());
  if (!n.follow(root, {"d", "d/e"})) GTEST_SKIP() << "no change notification on this system";
  // Newly followed folders may have changed before their watch began.
  EXPECT_TRUE(n.changed());

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"file in the root", [&] { sb.write("a.txt", "a"); }},
      {"file two folders down", [&] { sb.write("d/e/b.txt", "b"); }},
      {"time of a file",
       [&] {
         fs::last_write_time(sb.root() / "d/e/old.txt", fs::file_time_type::clock::now() - 1h);
       }},
      {"deletion", [&] { fs::remove(sb.root() / "d/e/old.txt"); }},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_TRUE(eventually([&] { return !n.changed(); })) << "never quiet";
    st.change();
    EXPECT_TRUE(eventually([&] { return n.changed(); })) << "change not reported";
  }

  // A folder made after the last follow is covered once a follow lists it.
  EXPECT_TRUE(eventually([&] { return !n.changed(); }));
  fs::create_directories(sb.root() / "d/new");
  EXPECT_TRUE(eventually([&] { return n.changed(); }));
  ASSERT_TRUE(n.follow(root, {"d", "d/e", "d/new"}));
  EXPECT_TRUE(eventually([&] { return !n.changed(); }));
  sb.write("d/new/c.txt", "c");
  EXPECT_TRUE(eventually([&] { return n.changed(); }));

  // The root moved away: reported, and not vouched for until it is back.
  EXPECT_TRUE(eventually([&] { return !n.changed(); }));
  renameFolder(sb.root(), sb.base() / "away");
  EXPECT_TRUE(n.changed());
  EXPECT_FALSE(n.follow(root, {}));
  renameFolder(sb.base() / "away", sb.root());
  EXPECT_TRUE(n.follow(root, {"d", "d/e", "d/new"}));
  EXPECT_TRUE(n.changed());
}

TEST(WatchNotify, GivesUpOverItsFolderLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "one recursive notification covers every folder here; there is no limit";
#else
  Sandbox sb;
  sb.write("a/x", "x");
  sb.write("b/x", "x");
  platform::DirNotifier n({.maxFolders = 2});
  std::string root = pathString(sb.root());
  ASSERT_TRUE(n.follow(root, {"a"}));
  EXPECT_FALSE(n.follow(root, {"a", "b"}));
  EXPECT_FALSE(n.usable());
  EXPECT_TRUE(n.changed());
  EXPECT_FALSE(n.follow(root, {"a"})) << "given up for good";

  // The watcher then walks at every tick and still reports what happens in the extra folder.
  // (The system limit itself cannot be lowered from a test; the watcher reacts to both alike.)
  watch::Watcher w = fast(sb);
  w.FullWalk = 1h;
  w.Source = [] {
    struct Limited : watch::ChangeSource {
      platform::DirNotifier n{{.maxFolders = 2}};
      bool follow(std::string_view r, const std::vector<std::string_view>& f) override {
        return n.follow(r, f);
      }
      bool changed() override { return n.changed(); }
    };
    return std::make_unique<Limited>();
  };
  Running run(w);
  std::size_t from = run.sync(sb);
  sb.put("b/y", "y");
  EXPECT_TRUE(run.waitFor(from, [](const std::vector<Event>& b) {
    return std::find(b.begin(), b.end(), Event{"/b/y", Op::Create}) != b.end();
  }));
#endif
}
