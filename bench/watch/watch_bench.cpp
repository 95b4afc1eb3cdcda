// Cost of the change watcher's walk, and of a watcher left running on an idle folder.
//
// 1. Walk: a generated tree of -files files in -folders folders is walked by the watcher's Scanner
//    (the same reused buffers a running watcher has) and by
//    `find ROOT -printf '%s %T@ %y\n' >/dev/null`, in alternating rounds after one warm-up each, so
//    both see the same warm caches. The medians and their ratio are reported.
// 2. Idle: a Watcher with the default settings runs for -idle-seconds on a tree in which nothing
//    changes, once walking at every interval (as without change notification) and once with the
//    system's change notification (walks counted in both), on a tree of -idle-files files and on
//    the walk tree above; the process's CPU time (getrusage) over each period is reported as a
//    share of one core, and the two modes as a ratio. The period should be a multiple of the 30 s
//    full walk.
//
// Usage: watch_bench [-dir D] [-files N] [-folders N] [-rounds N] [-idle-files N] [-idle-seconds N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/context.hpp"
#include "util/flags.hpp"
#include "watch/watch.hpp"

extern char** environ;

using namespace wendlo;
namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// `folders` folders (a tenth of them directly under the root, the rest spread below those), with
// the files dealt out evenly among them.
void makeTree(const fs::path& root, long files, long folders) {
  fs::remove_all(root);
  fs::create_directories(root);
  long top = std::max(1L, folders / 10);
  std::vector<fs::path> dirs;
  for (long i = 0; i < top; i++) dirs.push_back(root / ("section-" + std::to_string(i)));
  for (long i = top; i < folders; i++)
    dirs.push_back(dirs[i % top] / ("folder-" + std::to_string(i)));
  for (const auto& d : dirs) fs::create_directories(d);
  std::string body(64, 'x');
  for (long i = 0; i < files; i++) {
    const auto& d = dirs[i % dirs.size()];
    std::ofstream(d / ("page-" + std::to_string(i) + ".html"), std::ios::binary)
        .write(body.data(), static_cast<std::streamsize>(i % body.size()));
  }
}

struct Timing {
  double wallMs, cpuMs;
};

double tvMs(const timeval& t) {
  return t.tv_sec * 1e3 + t.tv_usec / 1e3;
}

// One run of find; its CPU time is the child's own (user + system), as wait4 reports it.
Timing runFind(const std::string& root) {
  const char* argv[] = {"find", root.c_str(), "-printf", "%s %T@ %y\n", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start find\n");
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return {Ms(t1 - t0).count(), tvMs(ru.ru_utime) + tvMs(ru.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time of the calling thread, in milliseconds.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// CPU time of the least a walk must do: one fstatat per entry relative to an already open folder
// (no listing, no snapshot), median of several passes over the tree.
double statFloorMs(const fs::path& root) {
  std::vector<std::pair<int, std::string>> entries;
  std::vector<int> fds;
  std::vector<std::pair<int, fs::path>> todo{{::open(root.c_str(), O_RDONLY | O_DIRECTORY), root}};
  while (!todo.empty()) {
    auto [fd, dir] = todo.back();
    todo.pop_back();
    fds.push_back(fd);
    for (const auto& e : fs::directory_iterator(dir)) {
      entries.push_back({fd, e.path().filename().string()});
      if (e.is_directory() && !e.is_symlink())
        todo.push_back({::open(e.path().c_str(), O_RDONLY | O_DIRECTORY), e.path()});
    }
  }
  std::vector<double> passes;
  for (int pass = 0; pass < 21; pass++) {
    double c0 = cpuSeconds();
    for (const auto& [fd, name] : entries) {
      struct stat st;
      ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }
    passes.push_back((cpuSeconds() - c0) * 1000.0);
  }
  for (int fd : fds) ::close(fd);
  return median(passes);
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("watch_bench");
  auto* dir = flags.String("dir", (fs::temp_directory_path() / "wendlo-watch-bench").string(),
                           "folder for the generated trees (removed at the end)");
  auto* files = flags.Int("files", 100000, "files in the walked tree");
  auto* folders = flags.Int("folders", 1000, "folders in the walked tree");
  auto* rounds = flags.Int("rounds", 9, "timed rounds of each walk");
  auto* idleFiles = flags.Int("idle-files", 10000, "files in the idle tree");
  auto* idleSeconds =
      flags.Int("idle-seconds", 60, "length of each idle measurement (0: skip them)");
  auto pr = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (pr.outcome != FlagSet::Outcome::Ok) {
    std::fprintf(stderr, "%s%s\n", pr.error.c_str(), flags.Usage().c_str());
    return pr.outcome == FlagSet::Outcome::Help ? 0 : 2;
  }

  fs::path base(*dir);
  fs::path walkRoot = base / "walk";
  std::printf("generating %lld files in %lld folders under %s\n", (long long)*files,
              (long long)*folders, walkRoot.c_str());
  makeTree(walkRoot, *files, *folders);

  watch::Scanner scanner;
  watch::Snapshot snap, prev;
  auto ctx = Context::background();
  // Warm-up: page cache, dentries, the scanner's buffers.
  (void)scanner.scan(ctx, walkRoot.string(), prev);
  runFind(walkRoot.string());

  std::vector<double> walkMs, walkCpu, findMs, findCpu, diffMs;
  for (long r = 0; r < *rounds; r++) {
    auto ft = runFind(walkRoot.string());
    findMs.push_back(ft.wallMs);
    findCpu.push_back(ft.cpuMs);
    double c0 = threadCpuMs();
    auto t0 = Clock::now();
    (void)scanner.scan(ctx, walkRoot.string(), snap);
    auto t1 = Clock::now();
    walkCpu.push_back(threadCpuMs() - c0);
    auto d = watch::diff(prev, snap);
    auto t2 = Clock::now();
    walkMs.push_back(Ms(t1 - t0).count());
    diffMs.push_back(Ms(t2 - t1).count());
    if (!d.empty()) std::fprintf(stderr, "unexpected changes: %zu\n", d.size());
    std::swap(prev, snap);
  }
  std::printf("entries walked: %zu, snapshot memory: %.1f MiB (%.0f bytes per entry)\n",
              prev.size(), prev.memoryBytes() / 1048576.0,
              double(prev.memoryBytes()) / double(prev.size()));
  double w = median(walkMs), f = median(findMs), wc = median(walkCpu), fc = median(findCpu);
  std::printf("walk, medians of %lld: wall %.1f ms, cpu %.1f ms\n", (long long)*rounds, w, wc);
  std::printf("find, medians of %lld: wall %.1f ms, cpu %.1f ms\n", (long long)*rounds, f, fc);
  std::printf("ratio walk/find: wall %.2f, cpu %.2f\n", w / f, wc / fc);
  std::printf("diff of two equal snapshots (median): %.1f ms\n", median(diffMs));

  if (*idleSeconds > 0) {
    fs::path idleRoot = base / "idle";
    makeTree(idleRoot, *idleFiles, std::max<long>(1, *idleFiles / 100));
    // Counts the walks (each one is followed by a follow()). Polling is a source that never
    // vouches for the folder, so that every tick walks, as without notification.
    struct Counting : watch::ChangeSource {
      std::unique_ptr<watch::ChangeSource> inner;  // none: polling
      std::atomic<long>* walks;
      bool follow(std::string_view r, const std::vector<std::string_view>& f) override {
        (*walks)++;
        return inner && inner->follow(r, f);
      }
      bool changed() override { return !inner || inner->changed(); }
    };
    struct Idle {
      double share;  // CPU seconds per second
      double walksPerSecond;
    };
    auto idle = [&](const fs::path& root, bool poll, long* batches) {
      std::atomic<long> walks{0};
      watch::Watcher w{root.string()};
      w.Source = [&] {
        auto c = std::make_unique<Counting>();
        if (!poll) c->inner = watch::systemChangeSource();
        c->walks = &walks;
        return c;
      };
      auto [runCtx, cancel] = Context::background().withCancel();
      std::jthread t([&, runCtx] {
        (void)w.Run(runCtx, [&](const std::vector<watch::Event>&) { (*batches)++; });
      });
      // Skip the baseline walk's start-up, then measure whole intervals.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      double c0 = cpuSeconds();
      long w0 = walks;
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(*idleSeconds));
      double c1 = cpuSeconds();
      long w1 = walks;
      double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      cancel();
      t.join();
      return Idle{(c1 - c0) / wall, (w1 - w0) / wall};
    };
    struct Tree {
      fs::path root;
      long long files;
    };
    for (const Tree& tree : {Tree{idleRoot, *idleFiles}, Tree{walkRoot, *files}}) {
      double floorMs = statFloorMs(tree.root);
      long pollBatches = 0, notifyBatches = 0;
      Idle poll = idle(tree.root, true, &pollBatches);
      Idle notify = idle(tree.root, false, &notifyBatches);
      double perWalkMs = poll.share * 1000.0 / poll.walksPerSecond;
      std::printf(
          "idle watcher on %lld files, %lld s each: polling %.2f%% of one core (%.2f walks/s, "
          "%.1f ms per walk), with notification %.3f%% (%.3f walks/s); ratio "
          "notification/polling %.4f (batches: %ld, %ld)\n",
          tree.files, (long long)*idleSeconds, 100.0 * poll.share, poll.walksPerSecond, perWalkMs,
          100.0 * notify.share, notify.walksPerSecond, notify.share / poll.share, pollBatches,
          notifyBatches);
      std::printf("floor, one bare fstatat per entry: %.1f ms per pass; polling walk/floor: %.2f\n",
                  floorMs, perWalkMs / floorMs);
    }
    fs::remove_all(idleRoot);
  }
  fs::remove_all(walkRoot);
  std::error_code ec;
  fs::remove(base, ec);
  return 0;
}
