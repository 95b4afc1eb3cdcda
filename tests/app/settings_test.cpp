/*
 * Checks how settings changes, status reports and dashboard callbacks act on a daemon, its saved
 * configuration and the service. Fixture supplies a paired configuration, a recording service and
 * a daemon whose tunnel the test starts itself. change() sends a JSON body through updateConfig;
 * the outcome is then read from the returned flag, from the calls the Recorder took, from the file
 * on disk and from whether client() is a new object. The last test stands apart and checks that
 * UpdateApplies waits for work in progress.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/dashboard_deps.hpp"
#include "app/settings.hpp"
#include "httpd/httpd.hpp"
#include "platform/process/process.hpp"
#include "platform/system/env.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/standin_service.hpp"
#include "test_support/tempdir.hpp"
#include "util/log.hpp"

using namespace wendlo;

namespace {

// The stand-in service, turning polls away (the tunnel then backs off quietly); its project calls
// can be refused.
class Recorder : public test::StandInService {
 public:
  Recorder() { turnPollsAway(); }
  // The calls other than polls and heartbeats since the last take, as "METHOD path body".
  std::vector<std::string> take() {
    // Polls and heartbeats come at times the test does not control, so they are left out and the
    // rest can be compared exactly. They still advance taken_, so a later take does not look at
    // them again. An entry reads like: PATCH /api/projects/blog {"cache_mode":"balanced"}
    return locked([&] {
      std::vector<std::string> out;
      for (; taken_ < seen.size(); ++taken_) {
        const httpd::Request& r = seen[taken_];
        if (r.path() == "/api/tunnel/poll" || r.path() == "/api/tunnel/heartbeat") continue;
        out.push_back(r.method + " " + std::string(r.path()) + " " + r.body);
      }
      return out;
    });
  }
  // Sets the reply in both directions, so a test that reuses one service can switch back to 200
  // for its next case.
  void refuse(bool on) {
    change([&] {
      projectReply = on ? test::Reply{409, R"({"error":"slug taken"})"} : test::Reply{200, "{}"};
    });
  }

 private:
  std::size_t taken_ = 0;
};

// Members are built in the order written: the store's initializer needs service and dir, and the
// daemon needs the store. They are destroyed in reverse.
struct Fixture {
  test::LogCapture quiet;  // the tunnel's retry lines
  test::TempDir dir;
  Recorder service;
  config::Store store{[this] {
    config::Config c = config::Defaults();
    c.Server = service.url();
    c.DeviceToken = "tok";
    c.Paired = true;
    c.project.Slug = "blog";
    c.project.RootPath = dir.path().string();
    // With watching off, files that a test puts into the project folder, such as the PHP copy,
    // cause no invalidate calls among the recorded ones.
    c.project.WatchChanges = false;
    c.path = (dir.path() / "config.json").string();
    return c;
  }()};
  std::shared_ptr<app::daemon> d = std::make_shared<app::daemon>(store);
  std::pair<Context, std::function<void()>> root = Context::background().withCancel();

  // The body runs before any member is destroyed, so the tunnel is cancelled and stopped while the
  // service, the folder and the log capture still exist.
  ~Fixture() {
    root.second();
    d->stopTunnel();
  }
  // A true result means that the change takes effect after a restart of the program; false means
  // that none is needed. A body that does not decode is recorded as a test failure, but the call
  // goes on with what was read.
  Result<bool> change(const std::string& body) {
    dashboard::ConfigRequest req;
    EXPECT_TRUE(json::decode(body, req).has_value()) << body;
    return app::updateConfig(*d, root.first, req);
  }
  // Reads the file, not the store in memory, so it shows what a new start would find. A failed
  // load is recorded and gives a default Config, which spares the callers from dereferencing an
  // empty result.
  config::Config saved() {
    auto c = config::Load(store.get().Path());
    EXPECT_TRUE(c.has_value());
    return c ? *c : config::Config{};
  }
};

// A program that answers "-v" as PHP does: the tests' stand-in, copied (the version answer is
// remembered per path).
std::string fakePHP(const std::filesystem::path& dir) {
  // WENDLO_BIN_DIR names the folder of the test programs; without it the current folder is used.
  // The copy goes into the test's own folder, so its path is new and no remembered version answer
  // applies to it.
  const char* bin = std::getenv("WENDLO_BIN_DIR");
  auto child = std::filesystem::path(bin ? bin : ".") /
               ("test_child" + std::string(platform::executableSuffix()));
  auto p = dir / ("php" + std::string(platform::executableSuffix()));
  std::error_code ec;
  std::filesystem::copy_file(child, p, std::filesystem::copy_options::overwrite_existing, ec);
  // A failed copy is reported as an empty string rather than by an exception; callers assert on it
  // before they use the path.
  return ec ? std::string() : p.string();
}

}  // namespace

TEST(Settings, ServiceSidePatchAndRestartRules) {
  struct Case {
    std::string body;
    std::vector<std::string> calls;  // what reaches the service
    bool restarts;                   // a new running set
    bool restartRequired;
  };
  // The restarts show which settings rebuild the running set. cache_mode or serve_offline alone do
  // not, so the second case restarts because of its other keys. The project folder is sent with
  // the value it already has and still restarts the set. Port 4817 is the one in use, so sending
  // it asks for nothing, while 4900 differs and needs a restart of the program.
  const std::vector<Case> cases = {
      // Only the service's settings go to it, sorted by key.
      {R"({"cache_mode":"balanced"})",
       {R"(PATCH /api/projects/blog {"cache_mode":"balanced"})"},
       false,
       false},
      {R"({"watch_changes":true,"cache_mode":"high","serve_offline":true,"sensitive_scan":false,)"
       R"("php_enabled":false})",
       {R"(PATCH /api/projects/blog {"cache_mode":"high","php_enabled":false,)"
        R"("sensitive_scan":false,"serve_offline":true,"watch_changes":true})"},
       true,
       false},
      {R"({"serve_offline":true})",
       {R"(PATCH /api/projects/blog {"serve_offline":true})"},
       false,
       false},
      {"<a working php>", {}, true, false},
      {"<the project folder>", {}, true, false},
      {R"({"dashboard_port":4817})", {}, false, false},
      {R"({"dashboard_port":4900})", {}, false, true},
      {"{}", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new fixture for each case: a change saved by one would otherwise alter what the next
    // starts from.
    Fixture f;
    f.d->startTunnel(f.root.first);
    auto before = f.d->client();
    std::string body = c.body;
    // The marks in angle brackets stand for values known only once the fixture exists.
    // json::encode also escapes the backslashes of a Windows path.
    if (body == "<the project folder>") {
      body = json::encode(json::Value{{"root_path", f.dir.path().string()}});
    }
    if (body == "<a working php>") {
      auto php = fakePHP(f.dir.path());
      ASSERT_FALSE(php.empty()) << "the PHP stand-in is missing";
      body = json::encode(json::Value{{"php_bin", php}});
    }
    auto r = f.change(body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.restartRequired);
    EXPECT_EQ(f.service.take(), c.calls);
    ASSERT_NE(f.d->client(), nullptr);
    // startTunnel keeps its client while it runs, so a different pointer means that the running
    // set was stopped and built again.
    EXPECT_EQ(f.d->client() != before, c.restarts);
  }
}

TEST(Settings, AppliedLocallyAndSaved) {
  Fixture f;
  f.d->startTunnel(f.root.first);
  auto sub = f.dir.path() / "site";
  std::filesystem::create_directories(sub);
  std::string php = fakePHP(f.dir.path());
  ASSERT_FALSE(php.empty()) << "the PHP stand-in is missing";
  auto r = f.change(json::encode(json::Value{{"root_path", sub.string()},
                                             {"cache_mode", "high"},
                                             {"php_bin", php},
                                             {"server", f.service.url() + "/"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The same server with a trailing "/" still counts as a change that needs a restart.
  EXPECT_TRUE(*r);
  // The server was sent with a trailing "/" and is saved without it, as the comparison with the
  // plain service.url() below shows.
  auto c = f.saved();
  EXPECT_EQ(c.project.RootPath, sub.string());
  EXPECT_EQ(c.project.CacheMode, "high");
  EXPECT_EQ(c.PHPBin, php);
  EXPECT_EQ(c.Server, f.service.url());
  // The running client has the new folder too, so the change reached the tunnel and not just the
  // file.
  EXPECT_EQ(f.d->client()->options().RootPath, sub.string());

  // An empty php_bin clears it; an empty server is ignored.
  ASSERT_TRUE(f.change(R"({"php_bin":"","server":""})").has_value());
  EXPECT_EQ(f.saved().PHPBin, "");
  EXPECT_EQ(f.saved().Server, f.service.url());
}

// One fixture serves all the cases, which works because a refused change must leave nothing
// behind. Several bodies pair a bad value with a good cache_mode "high": if the good half were
// applied before the bad one was found, the comparison with `original` would fail.
TEST(Settings, RefusedChangesLeaveEverythingAsItWas) {
  Fixture f;
  auto original = f.store.get();
  struct Case {
    std::string body;
    std::string error;
    // Whether the tunnel runs when the change is sent. The case without one expects a refusal
    // because the device is paired and the service has to be told.
    bool tunnel;
    bool serviceRefuses = false;
  };
  const std::vector<Case> cases = {
      {R"({"root_path":"/no/such/folder","cache_mode":"high"})",
       "folder not found: /no/such/folder", true},
      {R"({"root_path":"<a file>"})",
       "not a folder: <a file> — choose the folder that holds the site's files", true},
      {R"({"dashboard_port":70000})",
       "dashboard port: 70000 is not a port: use a number from 1 to 65535", true},
      {R"({"dashboard_port":0,"cache_mode":"high"})",
       "dashboard port: 0 is not a port: use a number from 1 to 65535", true},
      {R"({"server":"not a url","cache_mode":"high"})",
       "invalid server address \"not a url\": it must start with http:// or https://", true},
      {R"({"server":"ftp://x"})",
       "invalid server address \"ftp://x\": only http:// and https:// are supported", true},
      {R"({"server":"https://"})", "invalid server address \"https://\": the host name is missing",
       true},
      {R"({"server":"https://h:99999"})",
       "invalid server address \"https://h:99999\": the port must be a number from 1 to 65535",
       true},
      {R"({"server":"https://a b"})",
       "invalid server address \"https://a b\": it contains a blank or a character a URL cannot "
       "hold",
       true},
      {R"({"cache_mode":"turbo"})", "unknown cache mode \"turbo\": choose live, balanced or high",
       true},
      {R"({"php_bin":"/no/such/php","cache_mode":"high"})",
       "php binary not found: /no/such/php — give the full path of php.exe (php on Linux), or "
       "leave the field empty",
       true},
      {R"({"php_bin":"<a folder>"})",
       "php binary is a folder: <a folder> — give the path of the php program inside it", true},
      {R"({"php_bin":"<a file>"})",
       "php binary does not run: \"<a file> -v\" did not report a PHP version — check that it "
       "is the PHP command-line program",
       true},
      {R"({"cache_mode":"high"})", "tunnel not running — cannot update server", false},
      {R"({"cache_mode":"high","php_bin":""})", "server returned 409: {\"error\":\"slug taken\"}",
       true, true},
  };
  auto file = (f.dir.path() / "notes.txt").string();
  test::writeFile(file, "not a program\n");
  auto folder = f.dir.path().string();
  // Gives the text as it stands inside a JSON string: encode adds the quotes and escapes, and
  // substr drops the first and last character. C:\a becomes "C:\\a" and then C:\\a. The variable
  // may share the namespace's name, because lookup of a name before :: ignores variables.
  auto json = [](const std::string& s) {
    std::string e = json::encode(json::Value(s));
    return e.substr(1, e.size() - 2);
  };
  // Puts real paths in place of the marks, escaped for a request body and plain for an expected
  // message. The search starts again from the front after each replacement, so it ends only as
  // long as a value does not contain its own mark.
  auto fill = [&](std::string s, bool quoted) {
    for (auto [mark, value] : {std::pair{"<a file>", file}, {"<a folder>", folder}}) {
      for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark)) {
        s.replace(at, std::string_view(mark).size(), quoted ? json(value) : value);
      }
    }
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.tunnel) {
      // Has no effect when the tunnel already runs, so it can be called for each case; after the
      // case that stopped the tunnel it starts a new one.
      f.d->startTunnel(f.root.first);
    } else {
      f.d->stopTunnel();
    }
    f.service.refuse(c.serviceRefuses);
    auto r = f.change(fill(c.body, true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fill(c.error, false));
    // Values refused by a rule are the caller's to mend (400); the rest are not.
    EXPECT_EQ(r.error().is(ErrorKind::Invalid), !c.serviceRefuses && c.tunnel);
    EXPECT_EQ(f.store.get().project.CacheMode, original.project.CacheMode);
    EXPECT_EQ(f.store.get().PHPBin, original.PHPBin);
    f.service.take();
  }
}

// No tunnel runs here either, yet the change is accepted, unlike the same situation on a paired
// device, which is refused with "tunnel not running". The values are saved and nothing is sent.
TEST(Settings, UnpairedChangesStayLocal) {
  Fixture f;
  f.store.modify([](config::Config& c) {
    c.Paired = false;
    c.DeviceToken.clear();
  });
  auto r = f.change(R"({"cache_mode":"high","watch_changes":true})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(f.service.take().empty());
  EXPECT_EQ(f.d->client(), nullptr);
  EXPECT_EQ(f.saved().project.CacheMode, "high");
}

TEST(Status, ReportFromConfigurationAndTunnel) {
  Fixture f;
  f.store.modify([&](config::Config& c) {
    // The added "/" shows two treatments of the address: Server is reported as configured, while
    // PublicURL is joined with a single slash, ending in /blog/ and not //blog/.
    c.Server += "/";
    c.Paired = false;  // the token alone does not make a paired device
  });
  auto s = app::statusReport(*f.d);
  EXPECT_FALSE(s.Paired);
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.LastHeartbeat, "");
  EXPECT_EQ(s.Server, f.service.url() + "/");
  EXPECT_EQ(s.PublicURL, f.service.url() + "/blog/");
  ASSERT_TRUE(s.Project.has_value());
  EXPECT_EQ(s.Project->RootPath, f.dir.path().string());
  EXPECT_EQ(s.Version, "0.9.7");
  EXPECT_EQ(s.DashboardPort, 4817);
#ifdef _WIN32
  EXPECT_EQ(s.AutostartInfo,
            "registry: HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\wendlod");
#else
  EXPECT_EQ(s.AutostartInfo,
            "xdg autostart: " + platform::getenv("XDG_CONFIG_HOME") + "/autostart/wendlod.desktop");
#endif
  EXPECT_FALSE(s.PHPRunning);
  EXPECT_EQ(s.PHPAddr, "");

  // Paired with a running tunnel whose heartbeat went through.
  f.store.modify([&](config::Config& c) { c.Paired = true; });
  f.d->startTunnel(f.root.first);
  // Sends one heartbeat directly, so the test need not wait for the tunnel's own.
  ASSERT_TRUE(f.d->client()->HeartbeatOnce(f.root.first).has_value());
  s = app::statusReport(*f.d);
  EXPECT_TRUE(s.Paired);
  // The time depends on the clock, so its shape is checked instead: a UTC time such as
  // 1970-01-01T00:00:00Z has 10 + 1 + 8 + 1 = 20 characters.
  ASSERT_EQ(s.LastHeartbeat.size(), 20u) << s.LastHeartbeat;
  EXPECT_EQ(s.LastHeartbeat.back(), 'Z');
  EXPECT_EQ(s.Pending, 0);

  // No slug: no project, no public URL.
  f.store.modify([](config::Config& c) { c.project.Slug.clear(); });
  s = app::statusReport(*f.d);
  EXPECT_FALSE(s.Project.has_value());
  EXPECT_EQ(s.PublicURL, "");
}

TEST(Callbacks, UnpairAndCallsWithoutTunnel) {
  Fixture f;
  auto deps = app::dashboardDeps(f.d, f.root.first, f.store.get().Path(), [] {});
  // The fixture's configuration is paired; what is absent is a running tunnel, and these calls
  // answer that with the same message.
  EXPECT_EQ(deps.Invalidate({"*"}).error().message(), "daemon is not paired");
  EXPECT_EQ(deps.Resync().error().message(), "daemon is not paired");
  EXPECT_TRUE(deps.Autostart && deps.Browse);
  // The daemon here has no updater.
  EXPECT_EQ(deps.CheckUpdate().error().message(), "updater unavailable");
  EXPECT_EQ(deps.ApplyUpdate().error().message(), "updater unavailable");

  f.d->startTunnel(f.root.first);
  ASSERT_TRUE(deps.Invalidate({"*"}).has_value());
  ASSERT_TRUE(deps.Resync().has_value());
  auto calls = f.service.take();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], R"(POST /api/tunnel/invalidate {"paths":["*"],"slug":"blog"})");
  EXPECT_EQ(calls[1].rfind(R"(POST /api/projects {"slug":"blog",)", 0), 0u) << calls[1];

  // The Log view never shows the device token, should a line ever hold it.
  auto logFile = (f.dir.path() / "wendlod.log").string();
  ASSERT_TRUE(log::keepFile(logFile).has_value());
  // "tok" is the device token the fixture configured. The line goes to the file in full view of
  // the test and is then read back through deps.Log().
  log::line("a line with tok in it");
  auto lines = deps.Log();
  ASSERT_TRUE(log::keepFile("").has_value());
  ASSERT_FALSE(lines.empty());
  // The first 20 characters stand before the message and vary from run to run, so they are cut
  // off.
  EXPECT_EQ(lines.back().substr(20), "a line with [token] in it");

  ASSERT_TRUE(deps.Unpair().has_value());
  EXPECT_EQ(f.d->client(), nullptr);
  auto c = f.saved();
  EXPECT_FALSE(c.Paired);
  EXPECT_EQ(c.DeviceToken, "");
  EXPECT_EQ(c.project.Slug, "blog");  // the project settings stay
}

TEST(Callbacks, ShutdownWaitsForAnUpdateApply) {
  // An apply in progress when the run ends goes on to its end: the swap (two steps here, with a
  // pause between them) is whole once wait() returns; the daemon is stopped only after a success.
  struct Case {
    const char* name;
    bool succeeds;
  };
  for (const Case c : {Case{"success", true}, Case{"failure", false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto swapped = dir.path() / "swapped";
    std::vector<std::string> lines;
    std::mutex m;
    // The sink locks because lines may come from the thread that applies the update. It refers to
    // locals of this loop round, so the old sink is put back before they go, and before `lines` is
    // read without the lock.
    auto old = log::setSink([&](std::string_view l) {
      std::lock_guard g(m);
      lines.emplace_back(l);
    });
    std::atomic<int> stops{0};
    {
      app::UpdateApplies applies;
      applies.start(
          [&]() -> Result<> {
            // The temporary stream closes at the end of the statement, so "half" is in the file
            // during the pause. A wait() that returned too early would find it there in the
            // success case; the failing case returns between the two writes and leaves it.
            std::ofstream(swapped) << "half";
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!c.succeeds) return fail(Error("digest mismatch"));
            std::ofstream(swapped) << "whole";
            return {};
          },
          [&] { ++stops; });
      applies.wait();
      EXPECT_EQ(test::readFile(swapped), c.succeeds ? "whole" : "half");
      EXPECT_EQ(stops, c.succeeds ? 1 : 0);
    }
    log::setSink(std::move(old));
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("update: apply failed: digest mismatch") != std::string::npos;
    });
    EXPECT_EQ(logged, !c.succeeds);
  }

  // The owner going waits as well, also for an apply started after an earlier one had ended.
  std::atomic<int> ended{0};
  {
    // The first apply is waited for explicitly, so the second starts after it has ended. Nothing
    // waits for the second but the destructor at the end of this block; `ended` can be relied on
    // to be 2 below only because that destructor blocks.
    app::UpdateApplies applies;
    for (int i = 0; i < 2; ++i) {
      applies.start(
          [&]() -> Result<> {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ++ended;
            return {};
          },
          [] {});
      if (i == 0) applies.wait();
    }
  }
  EXPECT_EQ(ended, 2);
}
