// The real daemon driven through service failures by a scripted service behind a proxy that can cut
// connections: error bursts, a run of 401s, garbage and oversized replies, slow and never-ending
// polls, connection resets, the service gone for 30 seconds, rejected answers and PHP killed in
// the middle of a request. After each fault the daemon must answer new visitor requests without
// being restarted; every request it was handed must see an answer; and its memory, threads and
// open files must end where they were after warm-up. Separately: configuration saves interrupted
// by kill -9 or a full disk never leave a torn file.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fault/support.hpp"
#include "test_support/namespaces.hpp"
#include "test_support/wait.hpp"
#include "util/json.hpp"

namespace wendlo::fault {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;

// Reading and rejecting an oversized reply takes seconds under ThreadSanitizer on a busy machine,
// so waits that hold the daemon to a pace get more room there (test::kSlowdown).
using e2e::readFile;
using e2e::writeFile;
using test::kSanitized;
using test::kSlowdown;
namespace fs = std::filesystem;

// The daemon in its own home folder, with a configuration pointing at `server`.
class Daemon : public DaemonUnit {
 public:
  Daemon(const fs::path& dir, const std::string& server, bool php)
      : DaemonUnit(spec(dir, server, php), dir, dir / "daemon.log") {}

 private:
  static platform::ProcessSpec spec(const fs::path& dir, const std::string& server, bool php) {
    writeFile(dir / "config.json", configText({server, (dir / "site").string(), php}));
    platform::ProcessSpec spec;
    spec.program = e2e::wendlod();
    // Any free port for the dashboard, which these tests do not use.
    spec.args = {"-config", (dir / "config.json").string(), "-no-tray", "-dashboard-port", "0"};
    return spec;
  }
};

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = dir_.path() / "site";
    writeFile(site_ / "index.html", "<p>home</p>\n");
    writeFile(site_ / "css/site.css", "body{}\n");
    writeFile(site_ / ".env", "SECRET=1\n");
    // Says when a request is inside PHP (in a file outside the site, which the watcher would
    // report), then takes far longer than the test waits to kill it.
    inside_ = dir_.path() / "inside-php";
    writeFile(site_ / "slow.php",
              fmt::format("<?php file_put_contents('{}', 'x'); sleep(30); echo 'late';\n",
                          inside_.string()));
    writeFile(site_ / "hello.php", "<?php echo 'hello';\n");
    proxy_ = std::make_unique<FaultProxy>(service_.port());
  }

  std::string server() const { return "http://127.0.0.1:" + std::to_string(proxy_->port()); }

  // Visitor requests for a few static paths; true when all are answered within `limit`. A 404 or
  // 403 from the folder goes on to PHP when it runs, so while PHP is down those paths may answer
  // 502 instead.
  bool traffic(int n, std::chrono::milliseconds limit = 30s, bool phpDown = false) {
    static const char* paths[] = {"/", "/css/site.css", "/missing.html", "/.env"};
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(service_.visit("GET", paths[i % 4]));
    bool ok = service_.waitAnswered(ids, limit * kSlowdown);
    for (int i = 0; i < n && ok; ++i) {
      static const int want[] = {200, 200, 404, 403};
      const Answer a = service_.answer(ids[i]);
      if (phpDown && i % 4 >= 2 && a.status == 502) continue;
      EXPECT_EQ(a.status, want[i % 4]) << paths[i % 4] << ": " << a.body;
    }
    return ok;
  }

  test::TempDir dir_;
  fs::path site_, inside_;
  FaultService service_;
  std::unique_ptr<FaultProxy> proxy_;
};

TEST_F(FaultInjection, RecoversFromEveryFaultWithoutRestartAndStaysFlat) {
  const bool php = platform::lookPath("php").has_value();
  Daemon d(dir_.path(), server(), php);
  ASSERT_GT(d.pid(), 0);
  // The end of the daemon's log, long lines cut (a decode error quotes what it read).
  auto ctx = [&] {
    std::string out, line;
    std::istringstream in(d.log());
    std::deque<std::string> last;
    while (std::getline(in, line)) {
      if (line.size() > 300) line = line.substr(0, 300) + "...";
      last.push_back(line);
      if (last.size() > 60) last.pop_front();
    }
    for (const auto& l : last) out += l + "\n";
    return out + "polls: " + std::to_string(service_.pollCount());
  };

  // Warm-up: every code path the faults below touch has run once, caches and pools are filled.
  ASSERT_TRUE(traffic(40, 60s)) << ctx();
  if (php) {
    std::string id = service_.visit("GET", "/hello.php");
    ASSERT_TRUE(service_.waitAnswered({id}, 30s)) << ctx();
    ASSERT_EQ(service_.answer(id).status, 200) << ctx();
  }
  // Two oversized replies: the allocator keeps room for the next one after the second.
  service_.pollFaults(
      {PollFault::Status503, PollFault::Garbage, PollFault::Oversized, PollFault::Oversized});
  ASSERT_TRUE(eventually([&] { return service_.pollFaultsUsed(); }, 30s * kSlowdown));
  ASSERT_TRUE(traffic(20)) << ctx();
  std::this_thread::sleep_for(1s);
  const ProcStats before = procStats(d.pid());

  struct Step {
    const char* name;
    std::function<void()> fault;
    std::function<void()> end;  // after the requests are queued; may be empty
  };
  std::vector<Step> steps = {
      {"a burst of 5xx answers", [&] { service_.pollFaults(std::vector(3, PollFault::Status503)); },
       nullptr},
      {"a run of 401s", [&] { service_.pollFaults(std::vector(3, PollFault::Status401)); },
       nullptr},
      {"garbage and oversized polls",
       [&] {
         service_.pollFaults({PollFault::Garbage, PollFault::Oversized, PollFault::Garbage});
       },
       nullptr},
      {"slow polls and slow answers",
       [&] {
         service_.pollFaults({PollFault::Slow, PollFault::Slow});
         service_.slowAnswers(3s);
       },
       nullptr},
      {"a poll that never ends",
       [&] {
         service_.pauseHandOut(true);
         service_.pollFaults({PollFault::Hang});
         std::this_thread::sleep_for(1s);
       },
       [&] {
         // The daemon gives the poll up by itself (its poll time limit) and polls again.
         EXPECT_TRUE(service_.waitPollAfterHang(60s)) << ctx();
         service_.release();
         service_.pauseHandOut(false);
       }},
      {"connection resets",
       [&] {
         service_.pauseHandOut(true);
         proxy_->setMode(FaultProxy::Mode::Reset);
       },
       [&] {
         std::this_thread::sleep_for(4s);
         proxy_->setMode(FaultProxy::Mode::Pass);
         service_.pauseHandOut(false);
       }},
      {"the service down for 30 seconds",
       [&] {
         service_.pauseHandOut(true);
         proxy_->setMode(FaultProxy::Mode::Down);
       },
       [&] {
         std::this_thread::sleep_for(30s);
         proxy_->setMode(FaultProxy::Mode::Pass);
         service_.pauseHandOut(false);
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto t0 = std::chrono::steady_clock::now();
    s.fault();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(service_.visit("GET", "/"));
    if (s.end) s.end();
    // Backoff after a run of failures is at most 32 s before the next try.
    EXPECT_TRUE(service_.waitAnswered(ids, 90s)) << ctx();
    service_.slowAnswers(0ms);
    EXPECT_TRUE(traffic(8)) << ctx();
    ASSERT_TRUE(d.running()) << ctx();
    const ProcStats now = procStats(d.pid());
    std::printf("%s: recovered after %.1f s; rss %ld kB, threads %d, fds %d\n", s.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                now.rssKB, now.threads, now.fds);
  }

  {
    SCOPED_TRACE("rejected answers");
    // Rejected once: the retry gets through. Rejected twice: the daemon gives up on that answer
    // after its one retry, and goes on with the next requests.
    service_.rejectAnswers(1, 500);
    std::string once = service_.visit("GET", "/");
    EXPECT_TRUE(service_.waitAnswered({once}, 30s)) << ctx();
    EXPECT_EQ(service_.answer(once).attempts, 2);
    service_.rejectAnswers(2, 400);
    std::string twice = service_.visit("GET", "/");
    EXPECT_TRUE(service_.waitAttempts({twice}, 2, 30s)) << ctx();
    EXPECT_TRUE(eventually([&] {
      return d.log().find("tunnel: respond GET / -> 200 failed") != std::string::npos;
    })) << ctx();
    EXPECT_FALSE(service_.answer(twice).accepted);
    EXPECT_TRUE(traffic(8)) << ctx();
  }

  if (php) {
    SCOPED_TRACE("PHP killed in the middle of a request");
    std::string slow = service_.visit("GET", "/slow.php");
    // PHP's command line names the site folder (its document root); nothing else here does.
    auto php = [&] { return processesWith(site_.string()); };
    ASSERT_TRUE(eventually([&] { return fs::exists(inside_); }, 30s)) << ctx();
    ASSERT_FALSE(php().empty()) << ctx();
    for (pid_t p : php()) ::kill(p, SIGKILL);
    EXPECT_TRUE(service_.waitAnswered({slow}, 30s)) << ctx();
    EXPECT_EQ(service_.answer(slow).status, 502);
    // Static files are still served; the daemon starts PHP again by itself.
    EXPECT_TRUE(traffic(8, 30s, true)) << ctx();
    EXPECT_TRUE(eventually(
        [&] {
          std::string id = service_.visit("GET", "/hello.php");
          return service_.waitAnswered({id}, 30s) && service_.answer(id).status == 200;
        },
        60s))
        << ctx();
  }

  // Every request handed to the daemon saw at least one answer post.
  EXPECT_TRUE(service_.unanswered().empty()) << ctx();
  // The watcher still reports edits (a batch that failed while the service was away is not
  // retried, so only an edit made now counts).
  const int purges = service_.purgeCount();
  writeFile(site_ / "news.html", "<p>edited</p>\n");
  EXPECT_TRUE(eventually([&] { return service_.purgeCount() > purges; })) << ctx();
  EXPECT_TRUE(d.running());

  // Flat: what the faults used is given back. Threads must come back, and so must descriptors,
  // give or take the connections the HTTP clients keep for reuse: how many are idle depends on
  // how many posts happened to overlap (up to 8 kept per client, for the answer posts and for
  // PHP), and each has a socket and an event loop of its own (three descriptors). A leak shows as
  // more than that. Memory within 4 MB.
  ASSERT_TRUE(traffic(20)) << ctx();
  std::this_thread::sleep_for(2s);
  const ProcStats after = procStats(d.pid());
  const std::string fdsSeen = "before: " + before.fdKinds + "\nafter: " + after.fdKinds;
  EXPECT_LE(after.threads, before.threads + 1) << before.threads << " -> " << after.threads;
  const int moreConnections = std::max(0, after.sockets - before.sockets);
  EXPECT_LE(moreConnections, 16) << fdsSeen;
  EXPECT_LE(after.anonInodes, before.anonInodes + 3 * moreConnections + 2) << fdsSeen;
  EXPECT_LE(after.fds - after.sockets - after.anonInodes,
            before.fds - before.sockets - before.anonInodes + 2)
      << fdsSeen;
  if (!kSanitized) {
    EXPECT_LE(after.rssKB, before.rssKB + 4096)
        << before.rssKB << " kB -> " << after.rssKB << " kB";
  }
  std::printf("flat: rss %ld -> %ld kB, threads %d -> %d, fds %d -> %d (%s -> %s)\n", before.rssKB,
              after.rssKB, before.threads, after.threads, before.fds, after.fds,
              before.fdKinds.c_str(), after.fdKinds.c_str());
  if (HasFailure()) std::printf("%s\n", ctx().c_str());
}

// Saves interrupted by kill -9 at random moments: the file is the old one or the new one. The
// moment of the kill follows the save: it aims later after a kill that found the old file and
// earlier after one that found the new, so kills keep landing on both sides of the rename (and
// some inside the save, which leaves its temporary file) however long this machine takes to start
// the program. Both outcomes must have been seen, or no kill can have come near a save.
TEST(ConfigSave, KillDuringSaveLeavesOldOrNew) {
  test::TempDir dir;
  const fs::path cfg = dir.path() / "config.json";
  const fs::path tmp = dir.path() / "config.json.tmp";
  const std::string oldText = configText({"http://127.0.0.1:9", (dir.path() / "site").string()});
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  double aimUs = 20000;
  int sawOld = 0, sawNew = 0, sawTmp = 0, runs = 0;
  for (; runs < 40 || ((sawOld == 0 || sawNew == 0) && runs < 120); ++runs) {
    writeFile(cfg, oldText);
    const std::string newServer = "http://127.0.0.1:" + std::to_string(10000 + runs);
    platform::ProcessSpec spec;
    spec.program = e2e::wendlod();
    spec.args = {"-once", "-config", cfg.string(), "-server", newServer};
    spec.setEnv = {{"HOME", dir.path().string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()}};
    spec.contain = false;
    auto p = platform::Process::start(spec);
    ASSERT_TRUE(p.has_value());
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(aimUs * jitter(rng))));
    ::kill((*p)->pid(), SIGKILL);
    auto [ctx, cancel] = Context::background().withTimeout(10s);
    (void)(*p)->wait(ctx);

    std::string text = readFile(cfg);
    auto doc = json::parse(text);
    ASSERT_TRUE(doc.has_value()) << "torn file after kill " << runs << ":\n" << text;
    std::string server = (*doc)["server"].get<std::string>();
    if (text == oldText) {
      ++sawOld;
      aimUs = std::min(aimUs * 1.25, 1e6);  // a save comes well within a second
    } else {
      ASSERT_EQ(server, newServer) << text;
      ++sawNew;
      aimUs = std::max(aimUs * 0.8, 100.0);
    }
    std::error_code ec;
    if (fs::remove(tmp, ec)) ++sawTmp;
  }
  std::printf(
      "kill -9 during save: %d kills, old file %d times, new file %d times, temporary file left "
      "%d times; last aim %.1f ms after the start\n",
      runs, sawOld, sawNew, sawTmp, aimUs / 1000);
  EXPECT_GT(sawOld, 0) << "no kill came before a save";
  EXPECT_GT(sawNew, 0) << "no kill came after a save";
}

// A save onto a full disk (a small tmpfs) fails, and the old file stays as it was.
TEST(ConfigSave, FullDiskKeepsTheOldFile) {
  if (!platform::lookPath("unshare") || !platform::lookPath("sh")) {
    WENDLO_NO_NAMESPACE("needs unshare(1) to mount a small tmpfs");
  }
  test::TempDir dir;
  const fs::path mnt = dir.path() / "mnt", out = dir.path() / "out";
  fs::create_directories(mnt);
  fs::create_directories(out);
  // Old and new file each take two pages; after the filler two pages are left, which the lock
  // file's text and the key file take, so the new file's write fails.
  const std::string padding(6000, 'p');
  writeFile(out / "old.json", configText({"http://127.0.0.1:9", "/srv/site" + padding}));
  const std::string script = R"(
set -e
mount -t tmpfs -o size=64k tmpfs "$MNT"
cp "$OUT/old.json" "$MNT/config.json"
dd if=/dev/zero of="$MNT/filler" bs=4096 count=12 2>/dev/null || true
set +e
"$WENDLOD" -once -config "$MNT/config.json" -server http://127.0.0.1:10 > "$OUT/daemon.log" 2>&1
echo $? > "$OUT/code"
cp "$MNT/config.json" "$OUT/after.json"
ls -a "$MNT" > "$OUT/listing"
)";
  // In a mount namespace of its own the tmpfs vanishes with it; a user namespace makes it need
  // no privileges.
  std::vector<std::string> args = test::unshareArgs({"--mount"});
  for (const char* a : {"sh", "-c"}) args.push_back(a);
  args.push_back(script);
  auto r = platform::runCapture(Context::background(),
                                {.program = "unshare",
                                 .args = args,
                                 .setEnv = {{"MNT", mnt.string()},
                                            {"OUT", out.string()},
                                            {"WENDLOD", e2e::wendlod()},
                                            {"HOME", dir.path().string()},
                                            {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()}}},
                                60s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  if (r->exitCode != 0 || !fs::exists(out / "after.json")) {
    WENDLO_NO_NAMESPACE("cannot mount a tmpfs in a namespace here: " + r->output);
  }
  const std::string log = readFile(out / "daemon.log");
  EXPECT_NE(log.find("wendlod: could not persist flag overrides: write config tmp: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("wendlod: sync"), std::string::npos) << "start-up goes on\n" << log;
  EXPECT_EQ(readFile(out / "after.json"), readFile(out / "old.json"));
  EXPECT_EQ(readFile(out / "listing").find("config.json.tmp"), std::string::npos)
      << readFile(out / "listing");
}

}  // namespace
}  // namespace wendlo::fault
