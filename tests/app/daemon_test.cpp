/*
 * Drives app::daemon through starts and stops of its tunnel and judges it by what client() returns
 * and which lines the log capture holds. The daemon tests take their settings from pairedConfig
 * and change the fields they are about before the store is built; the store is declared before the
 * daemon and so outlives it. Results that may arrive late are waited for in bounded loops. A run
 * ends with stop(), which cancels the context given to startTunnel, and then stopTunnel(). The
 * last test checks the project payload and needs no daemon.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/app.hpp"
#include "app/daemon.hpp"
#include "app/pair.hpp"
#include "httpd/httpd.hpp"
#include "test_support/env.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/standin_service.hpp"
#include "test_support/tempdir.hpp"
#include "util/log.hpp"

namespace wendlo::app {
// A const at namespace scope has internal linkage unless declared extern, so without the keyword
// other objects could not link to this definition.
extern const char* const buildGUI = "0";
}

using namespace wendlo;

namespace {

config::Config pairedConfig(const test::TempDir& dir) {
  config::Config c = config::Defaults();
  c.Server = "http://127.0.0.1:9";  // nothing listens: polls fail and back off quietly
  c.DeviceToken = "tok";
  c.Paired = true;
  c.project.Slug = "blog";
  c.project.RootPath = dir.path().string();
  c.path = (dir.path() / "config.json").string();
  return c;
}

}  // namespace

TEST(Daemon, StartTwiceRunsOneSetAndStopIsIdempotent) {
  test::TempDir dir;
  test::LogCapture logs;
  config::Store store(pairedConfig(dir));
  app::daemon d(store);
  EXPECT_EQ(d.client(), nullptr);
  d.stopTunnel();  // nothing runs: returns at once

  auto [root, stop] = Context::background().withCancel();
  d.startTunnel(root);
  auto first = d.client();
  d.startTunnel(root);
  EXPECT_EQ(d.client(), first);
  // Counted before the restart below, so the single line stands for both calls of startTunnel.
  EXPECT_EQ(logs.count("tunnel: started for project \"blog\" serving "), 1) << logs.all();

  d.stopTunnel();
  EXPECT_EQ(d.client(), nullptr);
  d.startTunnel(root);  // a restart makes a new client
  EXPECT_NE(d.client(), nullptr);
  EXPECT_NE(d.client(), first);
  stop();
  d.stopTunnel();
  EXPECT_EQ(logs.count("tunnel exited: "), 0) << "a cancelled tunnel ends silently";
}

TEST(Daemon, MissingPHPServesStaticOnly) {
  test::TempDir dir;
  test::LogCapture logs;
  auto cfg = pairedConfig(dir);
  cfg.project.PHPEnabled = true;
  cfg.PHPBin = (dir.path() / "no-such-php").string();
  // Copied into a string before setEnv, because the pointer from getenv may not survive a change
  // of the environment. PATH is put back right after startTunnel, ahead of the checks.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  test::setEnv("PATH", (dir.path() / "empty").string().c_str());
  config::Store store(cfg);
  app::daemon d(store);
  auto [root, stop] = Context::background().withCancel();
  d.startTunnel(root);
  test::setEnv("PATH", oldPath.c_str());
  EXPECT_EQ(logs.count("php: no runtime found — serving blog as static-only"), 1) << logs.all();
  EXPECT_NE(d.client(), nullptr);
  EXPECT_EQ(d.client()->options().PHP, nullptr);
  stop();
  d.stopTunnel();
}

TEST(Daemon, NoTokenTunnelIsLoggedOnce) {
  test::TempDir dir;
  test::LogCapture logs;
  auto cfg = pairedConfig(dir);
  cfg.DeviceToken.clear();
  config::Store store(cfg);
  app::daemon d(store);
  auto [root, stop] = Context::background().withCancel();
  d.startTunnel(root);
  // The exit line may come after startTunnel has returned: up to 200 rounds of 10 ms give it about
  // 2 s, and the loop ends as soon as it appears.
  for (int i = 0; i < 200 && logs.count("tunnel exited: ") == 0; ++i) {
    sleepCtx(Context::background(), std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logs.count("tunnel exited: tunnel: no device token"), 1) << logs.all();
  stop();
  d.stopTunnel();
}

// A purge in flight when the running set stops is cut short with it: shutdown does not wait for a
// service that holds the call open.
TEST(Daemon, StopDoesNotWaitForAPurgeHeldOpen) {
  struct HeldPurge {
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false, released = false;
  };
  auto held = std::make_shared<HeldPurge>();
  test::StandInService service;
  service.turnPollsAway();
  // Holds the invalidate call open until Release sets `released`. The 60 s limit ends the wait in
  // any case, yet lies far above the 5 s the stop is allowed, so a stop that waited for this
  // handler would show.
  service.setHook([held](const httpd::Request& r) -> std::optional<httpd::Response> {
    if (r.path() != "/api/tunnel/invalidate") return std::nullopt;
    std::unique_lock lock(held->m);
    held->arrived = true;
    held->cv.notify_all();
    held->cv.wait_for(lock, std::chrono::seconds(60), [&] { return held->released; });
    return httpd::Response::json(200, "{}");
  });
  // Declared after the service and so destroyed before it: the held handler is let go before the
  // service goes down, also when the ASSERT below leaves the test early.
  struct Release {
    std::shared_ptr<HeldPurge> h;
    ~Release() {
      std::lock_guard lock(h->m);
      h->released = true;
      h->cv.notify_all();
    }
  } release{held};

  test::TempDir dir;
  test::LogCapture logs;
  auto cfg = pairedConfig(dir);
  cfg.Server = service.url();
  cfg.project.WatchChanges = true;
  config::Store store(cfg);
  app::daemon d(store);
  auto [root, stop] = Context::background().withCancel();
  d.startTunnel(root);
  // The watcher needs its first walk before a new file counts as a change; it is written again
  // until the purge arrives.
  bool arrived = false;
  // At most 100 rounds of 200 ms, about 20 s. `held->arrived` is not reset, so a purge that lands
  // between two waits is seen by the next predicate.
  for (int i = 0; i < 100 && !arrived; ++i) {
    std::ofstream(dir.path() / "page.html") << i;
    std::unique_lock lock(held->m);
    arrived =
        held->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return held->arrived; });
  }
  ASSERT_TRUE(arrived) << logs.all();

  auto t0 = std::chrono::steady_clock::now();
  stop();
  d.stopTunnel();
  auto took = std::chrono::steady_clock::now() - t0;
  // The purge's own limit is 15 s; a loaded machine stops in well under a second.
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(logs.count("watch: invalidate failed"), 0)
      << "a purge cut short by a stop is not a failure";
}

TEST(Pairing, PayloadNormalisesTheCacheMode) {
  config::Config c = config::Defaults();
  c.project.Slug = "s";
  c.project.CacheMode = "turbo";
  c.project.PHPEnabled = true;
  // An unknown mode is replaced here, not refused: "turbo" goes out as "live". SensitiveScan is
  // not set above, so its true comes from Defaults().
  auto p = app::projectPayload(c);
  EXPECT_EQ(p.CacheMode, "live");
  EXPECT_EQ(p.Slug, "s");
  EXPECT_TRUE(p.PHPEnabled);
  EXPECT_TRUE(p.SensitiveScan);
  std::string label = app::deviceLabel();
  EXPECT_TRUE(label.ends_with(" · linux") || label.ends_with(" · windows")) << label;
}
