#include "e2e/harness.hpp"
#include "test_support/standin_service.hpp"
#include "util/json.hpp"

#ifdef __linux__
#include <signal.h>
#endif
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace wendlo::e2e {
namespace {

// Given to the service with --code and typed into the wizard by siteAnswers, so the two must stay
// the same value.
constexpr const char* kCode = "424242";

// The answers are matched to the prompts purely by position, one line each, so a new or reordered
// prompt needs the same change here. The empty line after the folder accepts the default cache
// mode, which a later test expects to find saved as "live".
std::string siteAnswers(const fs::path& site) {
  // email, code, slug, folder, cache mode, watch, offline, sensitive scan
  return fmt::format("dev@example.test\n{}\nblog\n{}\n\ny\nn\ny\n", kCode, pathString(site));
}

// Pairing with every default answer, publishing the home folder (which holds the configuration
// folder): the wizard warns on its own lines, and the sensitive-file scan stays on.
TEST(CommandLine, PairingWarnsAboutTheHomeFolderAndKeepsTheScanOn) {
  test::TempDir dir;
  auto home = platform::homeDir();
  ASSERT_TRUE(home);
  fs::create_directories(fsPath(*home));
  Service service(dir.path(), {"--code", kCode});
  auto cfg = pathString(fsPath(*home) / ".config" / "wendlo" / "config.json");
  auto r = runToEnd(wendlod(), {"pair", "-config", cfg, "-server", service.url()}, dir.path(),
                    fmt::format("dev@example.test\n{}\nhome\n{}\n\n\n\n\n", kCode, *home));
  ASSERT_EQ(r.code, 0) << r.output;
  // (The answers are not echoed here, so the first warning follows the prompt.)
  EXPECT_NE(r.output.find("  warning: this is your home folder"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n  warning: this folder holds the program's own settings"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Sensitive-file scan (y/n) [y]: "), std::string::npos) << r.output;
  EXPECT_NE(readFile(cfg).find("\"sensitive_scan\": true"), std::string::npos) << readFile(cfg);
}

TEST(CommandLine, ExitStatusesMessagesAndOverrides) {
  test::TempDir dir;
  auto cfg = pathString(dir.path() / "config.json");
  auto folder = pathString(dir.path() / "folder");
  fs::create_directories(folder);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string contains;
  };
  std::vector<Case> cases = {
      {{"help", "-config", cfg}, 0, "Usage of wendlod:\n  -background\n    \trun in the"},
      {{"help", "-config", folder}, 1, "wendlod: read config: "},
      {{"-once", "-config", folder}, 1, "wendlod: read config: "},
      {{"-h"}, 0, "  -dashboard-port int\n    \tlocal dashboard port (default 4817)\n"},
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of wendlod:\n"},
      {{"-dashboard-port", "x"}, 2, "invalid value \"x\" for flag -dashboard-port: parse error"},
      {{"-config", cfg, "-once", "run"},
       1,
       "wendlod: unexpected argument \"run\" — subcommand (run|pair|install|uninstall) goes "
       "before flags\n"},
      {{"", "-config", cfg}, 1, "wendlod: unknown subcommand \"\" (run|pair|install|uninstall)\n"},
      {{"-once", "-config", cfg},
       0,
       "wendlod: not paired — run `wendlod pair` or use the dashboard wizard first\n"},
      {{"-dashboard-port", "70000", "-config", cfg},
       2,
       "invalid value for flag -dashboard-port: 70000 is not a port: use a number from 1 to "
       "65535\n"},
      {{"-server", "ftp://x", "-config", cfg},
       2,
       "invalid value for flag -server: invalid server address \"ftp://x\": only http:// and "
       "https:// are supported\n"},
  };
  for (const auto& c : cases) {
    auto r = runToEnd(wendlod(), c.args, dir.path());
    EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.output;
    EXPECT_NE(r.output.find(c.contains), std::string::npos) << c.args[0] << "\n" << r.output;
  }
  EXPECT_FALSE(fs::exists(cfg)) << "nothing above changes the configuration";

  // An unknown subcommand still persists the server flag first, without trailing slashes.
  auto r =
      runToEnd(wendlod(), {"BOGUS", "-config", cfg, "-server", "https://svc.test///"}, dir.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("unknown subcommand \"bogus\""), std::string::npos) << r.output;
  EXPECT_NE(readFile(cfg).find("\"server\": \"https://svc.test\","), std::string::npos);

  // An explicit dashboard port is saved even when it equals the stored one.
  fs::remove(cfg);
  r = runToEnd(wendlod(), {"-once", "-config", cfg, "-dashboard-port", "4817"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(readFile(cfg).find("\"dashboard_port\": 4817"), std::string::npos);

  // help loads the configuration like every subcommand: it saves an override...
  fs::remove(cfg);
  r = runToEnd(wendlod(), {"help", "-config", cfg, "-server", "https://help.test/"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("Usage of wendlod:"), std::string::npos) << r.output;
  EXPECT_NE(readFile(cfg).find("\"server\": \"https://help.test\","), std::string::npos);

  // ...and a configuration that is not JSON is reported with its path and left alone.
  writeFile(cfg, "{broken");
  for (const char* sub : {"run", "help"}) {
    r = runToEnd(wendlod(), {sub, "-once", "-config", cfg}, dir.path());
    EXPECT_EQ(r.code, 1) << sub;
    EXPECT_NE(r.output.find("wendlod: parse config " + cfg + ": "), std::string::npos)
        << sub << "\n"
        << r.output;
    EXPECT_EQ(r.output.find("Usage of"), std::string::npos) << sub;
    EXPECT_EQ(readFile(cfg), "{broken");
  }

#ifndef _WIN32
  // A named pipe with no writer ends in the same clear line instead of a hang.
  auto pipe = pathString(dir.path() / "pipe.json");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  r = runToEnd(wendlod(), {"help", "-config", pipe}, dir.path());
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("wendlod: read config: "), std::string::npos) << r.output;
#endif
}

// A service's error reply is shown with its body whole up to 200 bytes, and cut once, at 200 bytes
// and "...", beyond: the log's own limit does not shorten it again.
TEST(CommandLine, ServiceErrorBodyIsCutOnceAt200Bytes) {
  for (std::size_t n : {std::size_t{200}, std::size_t{201}}) {
    test::TempDir dir;
    const std::string body = std::string(n - 1, 'b') + "E";
    test::StandInService srv(
        {.otherwise = test::Reply{502, body, "text/plain; charset=utf-8"}});  // to every call
    auto cfg = pathString(dir.path() / "config.json");
    json::Ordered doc = json::Ordered::object();
    doc["server"] = srv.url();
    doc["device_token"] = "t";
    doc["paired"] = true;
    doc["project"] = json::Ordered{{"slug", "s"}, {"root_path", pathString(dir.path())}};
    writeFile(cfg, json::encode(doc, 2));
    auto r = runToEnd(wendlod(), {"-once", "-config", cfg}, dir.path());
    EXPECT_EQ(r.code, 0) << r.output;
    const std::string shown = n <= 200 ? body : body.substr(0, 200) + "...";
    for (std::string prefix : {"tunnel: heartbeat failed: ", "wendlod: register failed: "}) {
      EXPECT_NE(r.output.find(prefix + "server returned 502: " + shown + "\n"), std::string::npos)
          << n << " " << prefix << "\n"
          << r.output;
    }
  }
}

// The console wizard fed by a pipe: each refused answer is explained and asked again, and each
// prompt ends its line (no terminal echoes the answer's line feed).
TEST(PairWizard, AsksAgainAfterEachRefusedAnswer) {
  test::TempDir dir;
  auto d = dir.path();
  Service service(d, {"--code", kCode});
  auto cfg = pathString(d / "config.json");
  auto site = d / "site";
  fs::create_directories(site);  // no index file: a warning
  writeFile(d / "notes.txt", "a file\n");
  std::string answers = fmt::format(
      "not-an-email\ndev@example.test\n000000\n{}\nbad slug!\napi\nblog\n{}\n{}\n{}\nturbo\n"
      "\ny\nn\ny\n",
      kCode, pathString(d / "missing"), pathString(d / "notes.txt"), pathString(site));
  auto r = runToEnd(wendlod(), {"pair", "-config", cfg, "-server", service.url()}, d, answers);
  ASSERT_EQ(r.code, 0) << r.output << service.log();
  std::string rules =
      "1–100 letters, digits, \"-\", \"_\" or \".\"; not \"api\", \"dl\", \".\" or \"..\"";
  std::string slugPrompt =
      "Project slug — " + rules + "; the site's address becomes " + service.url() + "/<slug>/: \n";
  const std::vector<std::string> inOrder = {
      "Account email: \n",
      "  \"not-an-email\" is not an e-mail address — type it as name@example.com\n",
      "Account email: \n",
      "  code sent — check your email (or the dev outbox)\n",
      "Code: \n",
      "  The code is wrong or has expired — check it, or request a new one.\n  verify failed: "
      "server returned 401: ",
      "Code (Enter sends a new one): \n",
      slugPrompt,
      "  invalid slug \"bad slug!\": it holds a character other than letters, digits, \"-\", "
      "\"_\" and \".\" (a slug is " +
          rules + ")\n",
      slugPrompt,
      "  invalid slug \"api\": that name is reserved",
      slugPrompt,
      "Root folder to serve: \n",
      "  folder not found: " + pathString(d / "missing") + "\n",
      "Root folder to serve: \n",
      "  not a folder: " + pathString(d / "notes.txt") +
          " — choose the folder that holds the site's files\n",
      "Root folder to serve: \n",
      "Cache mode (live|balanced|high) [live]: \n",
      "  unknown cache mode \"turbo\": type live, balanced or high\n",
      "Cache mode (live|balanced|high) [live]: \n",
      "Watch for file changes (y/n) [n]: \n",
      "  warning: no index file in this folder (index.html",
      "paired and registered.\nconfig: " + cfg + "\npublic URL: " + service.url() + "/blog/\n",
  };
  std::size_t at = 0;
  for (const auto& part : inOrder) {
    auto found = r.output.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << part << "\n"
                                        << r.output;
    at = found + part.size();
  }
  EXPECT_NE(readFile(cfg).find("\"paired\": true"), std::string::npos);

  // An answer the service refuses that asking again cannot mend ends the wizard with the plain
  // reason first.
  auto gone = runToEnd(wendlod(), {"pair", "-config", cfg, "-server", "http://127.0.0.1:1"}, d,
                       "dev@example.test\n");
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.output.find("wendlod pair: The service could not be reached — check the server "
                             "address (http://127.0.0.1:1) or your connection.\n"),
            std::string::npos)
      << gone.output;
  EXPECT_NE(gone.output.find(" wendlod pair: request OTP: "), std::string::npos) << gone.output;
}

// A device paired through the wizard, publishing a small site through the development service.
class Published : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    auto d = dir_->path();
    site_ = d / "site";
    writeFile(site_ / "index.html", "<!doctype html><title>home</title><p>hello</p>\n");
    writeFile(site_ / "css" / "site.css", "body{color:#333}\n");
    writeFile(site_ / ".env", "SECRET=1\n");
    writeFile(site_ / "big.bin", std::string(5 * 1024 * 1024, 'x'));
    std::string video(6 * 1024 * 1024, 'v');
    video.replace(5 * 1024 * 1024, 5, "piece");
    writeFile(site_ / "video.mp4", video);
    service_ = new Service(d, {"--code", kCode});
    cfg_ = pathString(d / "config.json");
    auto pair = runToEnd(wendlod(), {"pair", "-config", cfg_, "-server", service_->url()}, d,
                         siteAnswers(site_));
    pairOutput_ = pair.output;
    ASSERT_EQ(pair.code, 0) << pair.output << service_->log();
    onceAlone_ = runToEnd(wendlod(), {"-once", "-config", cfg_}, d);
    daemon_ = new Running(wendlod(), {"-config", cfg_, "-no-tray", "-dashboard-port", "0"},
                          d / "daemon.log");
    dashPort_ = daemon_->waitDashboardPort();
    ASSERT_NE(dashPort_, 0) << daemon_->output();
    ASSERT_TRUE(eventually([] { return fetch(base() + "/").status == 200; }))
        << daemon_->output() << service_->log();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete service_;
    delete dir_;
  }
  static std::string base() { return service_->url() + "/blog"; }

  static inline test::TempDir* dir_ = nullptr;
  static inline Service* service_ = nullptr;
  static inline Running* daemon_ = nullptr;
  static inline fs::path site_;
  static inline std::string cfg_, pairOutput_;
  static inline RunResult onceAlone_;  // a one-shot sync before the daemon started
  static inline std::uint16_t dashPort_ = 0;
};

TEST_F(Published, WizardPairedAndSavedTheProject) {
  EXPECT_NE(pairOutput_.find("wendlod pairing wizard\n  server: " + service_->url() + "\n"),
            std::string::npos)
      << pairOutput_;
  EXPECT_NE(pairOutput_.find("Account email: "), std::string::npos);
  EXPECT_NE(pairOutput_.find("  code sent — check your email (or the dev outbox)\n"),
            std::string::npos);
  EXPECT_NE(pairOutput_.find("Cache mode (live|balanced|high) [live]: "), std::string::npos);
  EXPECT_NE(pairOutput_.find("paired and registered.\nconfig: " + cfg_ +
                             "\npublic URL: " + service_->url() + "/blog/\n"),
            std::string::npos)
      << pairOutput_;
  std::string file = readFile(cfg_);
  EXPECT_NE(file.find("\"paired\": true"), std::string::npos) << file;
  EXPECT_NE(file.find("\"cache_mode\": \"live\""), std::string::npos);
  EXPECT_EQ(file.find(kCode), std::string::npos);
  EXPECT_NE(daemon_->output().find("tunnel: started for project \"blog\" serving "),
            std::string::npos)
      << daemon_->output();
}

TEST_F(Published, VisitorsGetTheSiteThroughTheTunnel) {
  auto home = fetch(base() + "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<!doctype html><title>home</title><p>hello</p>\n");
  EXPECT_EQ(home.header("Content-Type"), "text/html; charset=utf-8");

  auto css = fetch(base() + "/css/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");

  EXPECT_EQ(fetch(base() + "/missing.html").status, 404);
  auto env = fetch(base() + "/.env");
  EXPECT_EQ(env.status, 403);
  EXPECT_EQ(env.body.find("SECRET"), std::string::npos);
  EXPECT_EQ(fetch(base() + "/%2Eenv").status, 403);

  auto head = fetch(base() + "/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(home.body.size()));

  std::string etag = home.header("ETag");
  ASSERT_FALSE(etag.empty());
  auto again = fetch(base() + "/", "GET", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  auto big = fetch(base() + "/big.bin");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 5u * 1024 * 1024);
  EXPECT_EQ(big.body, std::string(5 * 1024 * 1024, 'x'));

  // A folder without its "/" is sent to the name with it, under the project's prefix.
  auto folder = fetch(base() + "/css?v=2");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("Location"), "css/?v=2");
}

// Players and download managers fetch media in pieces, of any size.
TEST_F(Published, MediaIsServedInRanges) {
  auto first = fetch(base() + "/big.bin", "GET", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, std::string(10, 'x'));
  EXPECT_EQ(first.header("Content-Range"), "bytes 10-19/5242880");
  EXPECT_EQ(first.header("Accept-Ranges"), "bytes");

  // Larger than one answer: a plain GET is refused, a range gets at most one answer's worth.
  EXPECT_EQ(fetch(base() + "/video.mp4").status, 413);
  auto head = fetch(base() + "/video.mp4", "GET", {{"Range", "bytes=0-"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body.size(), 5u * 1024 * 1024);
  EXPECT_EQ(head.header("Content-Range"), "bytes 0-5242879/6291456");
  auto tail = fetch(base() + "/video.mp4", "GET", {{"Range", "bytes=5242880-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body.size(), 1024u * 1024);
  EXPECT_TRUE(hasPrefix(tail.body, "piece"));
  EXPECT_EQ(fetch(base() + "/video.mp4", "GET", {{"Range", "bytes=6291456-"}}).status, 416);
}

// A one-shot sync and a second daemon on the configuration that a daemon runs with leave it to that
// one: the sync says the daemon keeps the device in sync and runs no cycle of its own.
TEST_F(Published, OneShotSyncAndSecondInstance) {
  EXPECT_EQ(onceAlone_.code, 0);
  EXPECT_NE(onceAlone_.output.find("wendlod: sync cycle complete\n"), std::string::npos)
      << onceAlone_.output;
  auto once = runToEnd(wendlod(), {"-once", "-config", cfg_}, dir_->path());
  EXPECT_EQ(once.code, 0);
  EXPECT_NE(once.output.find("wendlod: already running on this configuration — the running daemon "
                             "keeps the device in sync; no separate sync cycle\n"),
            std::string::npos)
      << once.output;
  EXPECT_EQ(once.output.find("sync cycle complete"), std::string::npos) << once.output;

  auto second = runToEnd(
      wendlod(), {"-config", cfg_, "-no-tray", "-dashboard-port", std::to_string(dashPort_)},
      dir_->path(), "", 30s);
  EXPECT_EQ(second.code, 0) << second.output;
  const std::string page = dashboardPage(daemon_->output());
  EXPECT_TRUE(hasSuffix(page, fmt::format(".localhost:{}/", dashPort_))) << page;
  EXPECT_NE(second.output.find("wendlod: already running — opening " + page), std::string::npos)
      << second.output;
  EXPECT_EQ(fetch(base() + "/").status, 200) << "the first instance keeps serving";
}

TEST_F(Published, EditsArePurgedAtTheService) {
  writeFile(site_ / "news.html", "<p>fresh</p>\n");
  std::string recorded;
  // The reply is kept outside the lambda so that the failure messages and the stricter check below
  // see the last one fetched.
  EXPECT_TRUE(eventually([&] {
    recorded = fetch(service_->url() + "/api/dev/invalidations?slug=blog").body;
    return recorded.find("/news.html") != std::string::npos;
  })) << recorded
      << daemon_->output();
  // Matching the whole record shows that the new file was purged by itself, with no other path in
  // the same entry.
  EXPECT_NE(recorded.find(R"({"paths":["/news.html"],"slug":"blog"})"), std::string::npos)
      << recorded;
  EXPECT_NE(daemon_->output().find("watch: "), std::string::npos);
}

TEST(Daemon, InterruptShutsDownInOrder) {
  test::TempDir dir;
  if (onWindows()) {
    // Whether this system hands console break events to a child at all, asked of a program that
    // does nothing else: only a "no" there excuses the daemon.
    Running probe(program("break_probe"), {}, dir.path() / "probe.log");
    ASSERT_TRUE(eventually([&] { return probe.output().find("ready") != std::string::npos; }))
        << probe.output();
    probe.proc().interrupt();
    if (probe.wait(30s) != 0) {
      GTEST_SKIP() << "console break events do not reach a child process under this Wine (a "
                      "probe program that waits for one got none)";
    }
  }
  auto cfg = pathString(dir.path() / "config.json");
  Running d(wendlod(), {"-config", cfg, "-no-tray", "-dashboard-port", "0"},
            dir.path() / "daemon.log");
  const auto port = d.waitDashboardPort();
  ASSERT_NE(port, 0) << d.output();
  // Port 0 lets the system choose, for this run only: the wizard's address names the port chosen,
  // and nothing is saved (a stored 0 would read back as the default port).
  EXPECT_TRUE(eventually([&] {
    const std::string page = dashboardPage(d.output());
    return !page.empty() && hasSuffix(page, fmt::format(".localhost:{}/", port)) &&
           d.output().find("wendlod: not paired — open the dashboard wizard at " + page +
                           " or run") != std::string::npos;
  })) << d.output();
  EXPECT_FALSE(fs::exists(dir.path() / "config.json")) << readFile(dir.path() / "config.json");
  d.proc().interrupt();
  EXPECT_EQ(d.wait(30s), 0) << d.output();
  EXPECT_NE(d.output().find("wendlod: shutting down"), std::string::npos) << d.output();
}

}  // namespace
}  // namespace wendlo::e2e

namespace wendlo::e2e {
namespace {

// The PHP example published with PHP enabled: dynamic pages, a form post and routes through the
// tunnel, and no PHP process left behind when the daemon goes.
class PublishedPHP : public ::testing::Test {
 protected:
  // Skipping here also keeps the test body from running, so the tests may assume that PHP exists
  // and pairing succeeded.
  void SetUp() override {
    if (!platform::lookPath("php")) GTEST_SKIP() << "no php on the search path of this system";
    // A copy of the example, with a link that names its script as a text file.
    site_ = dir_.path() / "site";
    fs::copy(fsPath(platform::getenv("WENDLO_SOURCE_DIR")) / "examples" / "php-site", site_,
             fs::copy_options::recursive);
    std::error_code ec;
    // The link target is relative, so it resolves to the copied index.php beside it. Where links
    // cannot be created, the error is kept in ec and just the check that needs the link is left
    // out.
    fs::create_symlink("index.php", site_ / "notes.txt", ec);
    haveLink_ = !ec;
    service_ = std::make_unique<Service>(dir_.path(), std::vector<std::string>{"--code", kCode});
    cfg_ = pathString(dir_.path() / "config.json");
    auto pair = runToEnd(wendlod(), {"pair", "-config", cfg_, "-server", service_->url()},
                         dir_.path(), siteAnswers(site_));
    ASSERT_EQ(pair.code, 0) << pair.output;
    // siteAnswers contains no answer about PHP, so the setting has to come out enabled without
    // one.
    ASSERT_NE(readFile(cfg_).find("\"php_enabled\": true"), std::string::npos);
  }

  // Starts the daemon (not contained with the test, so killing it leaves its children to it).
  std::unique_ptr<Running> startDaemon() {
    auto d = std::make_unique<Running>(
        wendlod(), std::vector<std::string>{"-config", cfg_, "-no-tray", "-dashboard-port", "0"},
        dir_.path() / "daemon.log", "", false);
    // Callers read the PHP port from the log right after this returns, so it waits until a page
    // has really been served.
    EXPECT_TRUE(eventually([&] { return fetch(base() + "/").status == 200; })) << d->output();
    return d;
  }
  // The PHP server's port from the daemon's "php: ... upstream on 127.0.0.1:N" line.
  static std::int64_t phpPort(const std::string& log) {
    auto at = log.find(" upstream on 127.0.0.1:");
    if (at == std::string::npos) return 0;
    return std::stoll(log.substr(at + std::string_view(" upstream on 127.0.0.1:").size()));
  }
  std::string base() const { return service_->url() + "/blog"; }

  // Members are destroyed in reverse order, so the service is killed before the folder it writes
  // to is removed.
  test::TempDir dir_;
  fs::path site_;
  bool haveLink_ = false;
  std::unique_ptr<Service> service_;
  std::string cfg_;
};

TEST_F(PublishedPHP, DynamicPagesFormsAndRoutes) {
  auto d = startDaemon();
  auto home = fetch(base() + "/");
  EXPECT_NE(home.body.find("This page was made by PHP"), std::string::npos) << home.body;
  // The script sees the address the visitor used, prefix included.
  auto about = fetch(base() + "/about");
  EXPECT_EQ(about.status, 200);
  EXPECT_NE(about.body.find("<code>/blog/index.php</code>"), std::string::npos) << about.body;
  auto aboutHead = fetch(base() + "/about", "HEAD");
  EXPECT_EQ(aboutHead.status, 200);
  EXPECT_EQ(aboutHead.header("Content-Length"), std::to_string(about.body.size()));
  auto css = fetch(base() + "/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");

  std::string note = "note-" + std::to_string(std::random_device{}());
  // The redirect after the post is the browser's to follow.
  auto posted =
      fetch(base() + "/guestbook", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}},
            "name=e2e&message=" + note);
  EXPECT_EQ(posted.status, 303);
  EXPECT_EQ(posted.header("Location"), "guestbook");
  auto book = fetch(base() + "/guestbook");
  EXPECT_NE(book.body.find(note), std::string::npos) << book.body;
  EXPECT_EQ(fetch(base() + "/.git/config").status, 403);
  if (haveLink_) {
    // Refused by the static responder, then by the router: never the script's source.
    auto source = fetch(base() + "/notes.txt");
    EXPECT_EQ(source.status, 403);
    EXPECT_EQ(source.body.find("<?php"), std::string::npos) << source.body;
  }

  auto port = phpPort(d->output());
  ASSERT_GT(port, 0) << d->output();
  d->proc().interrupt();
  EXPECT_EQ(d->wait(20s), 0) << d->output();
  EXPECT_TRUE(eventually([&] { return !platform::tcpConnects("127.0.0.1", port, 200ms); }, 10s))
      << "the PHP server outlived the daemon";
}

// With the folder watched, PHP runs only while the folder has a script, and only once a request
// needs it: an idle static site keeps no PHP server.
TEST_F(PublishedPHP, PHPStartsWhenNeededAndStopsWithTheLastScript) {
  const fs::path aside = dir_.path() / "index.php";
  fs::rename(site_ / "index.php", aside);
  ASSERT_NE(readFile(cfg_).find("\"watch_changes\": true"), std::string::npos);

  Running d(wendlod(), {"-config", cfg_, "-no-tray", "-dashboard-port", "0"},
            dir_.path() / "daemon.log", "", false);
  const auto port = d.waitDashboardPort();
  ASSERT_NE(port, 0) << d.output();
  const std::string status = fmt::format("http://127.0.0.1:{}/local/status", port);
  auto note = [&] {
    auto v = json::parse(fetch(status).body);
    return v && v->contains("php_note") ? (*v)["php_note"].get<std::string>() : std::string();
  };
  ASSERT_TRUE(eventually([&] { return fetch(base() + "/style.css").status == 200; })) << d.output();
  EXPECT_EQ(note(), "not started — the folder has no PHP scripts");
  EXPECT_EQ(fetch(base() + "/").status, 403) << "a folder without index, PHP not asked";
  EXPECT_EQ(d.output().find(" upstream on "), std::string::npos) << d.output();

  fs::copy_file(aside, site_ / "index.php");
  EXPECT_TRUE(eventually([&] { return note() == "ready — starts when a script is requested"; }))
      << note() << d.output();
  EXPECT_EQ(d.output().find(" upstream on "), std::string::npos) << d.output();
  auto home = fetch(base() + "/");
  EXPECT_NE(home.body.find("This page was made by PHP"), std::string::npos) << home.body;
  const auto php = phpPort(d.output());
  ASSERT_GT(php, 0) << d.output();
  EXPECT_EQ(note(), "");

  fs::remove(site_ / "index.php");
  EXPECT_TRUE(eventually([&] { return note() == "not started — the folder has no PHP scripts"; }))
      << note() << d.output();
  EXPECT_TRUE(eventually([&] { return !platform::tcpConnects("127.0.0.1", php, 200ms); }, 10s))
      << "the PHP server outlived the folder's last script";
}

// Kills every process whose command line serves PHP on `port` ("-S 127.0.0.1:<port>"), as a
// crash or a user's kill would; returns how many were found. Linux only.
int killPHPServer(std::int64_t port) {
  int found = 0;
#ifdef __linux__
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Entries of /proc with all-digit names are processes; the others have no command line to look
    // at.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readFile(e.path() / "cmdline");
    // The kernel separates arguments with zero bytes. Including the one after the address keeps
    // port 4000 from matching 40001, and adding the zeros as characters is needed because a string
    // literal would end at them.
    if (cmd.find(std::string("-S") + '\0' + addr + '\0') == std::string::npos) continue;
    // Counts the processes that were successfully signalled; one that exited in the meantime is
    // not included.
    if (::kill(std::stoi(name), SIGKILL) == 0) ++found;
  }
#else
  (void)port;
#endif
  return found;
}

TEST_F(PublishedPHP, ADeadPHPServerIsRestarted) {
#ifndef __linux__
  GTEST_SKIP() << "finding the PHP server's processes needs /proc";
#endif
  auto d = startDaemon();
  auto port = phpPort(d->output());
  ASSERT_GT(port, 0) << d->output();
  ASSERT_GT(killPHPServer(port), 0);
  // Waiting for the restart line first keeps the request below from arriving while no PHP server
  // is running.
  EXPECT_TRUE(eventually([&] {
    return d->output().find("php: upstream restarted on") != std::string::npos;
  })) << d->output();
  auto about = fetch(base() + "/about");
  EXPECT_EQ(about.status, 200) << about.body;
  EXPECT_NE(d->output().find(fmt::format("php: upstream on 127.0.0.1:{} exited", port)),
            std::string::npos)
      << d->output();
}

TEST_F(PublishedPHP, NoPHPProcessOutlivesAKilledDaemon) {
  auto d = startDaemon();
  auto port = phpPort(d->output());
  ASSERT_GT(port, 0) << d->output();
  // Unlike an interrupt, a kill gives the daemon no chance to stop its child. startDaemon turns
  // off containment by the test, so the child's end cannot be credited to the harness.
  d->proc().kill();
  // The exit code of a killed process differs by platform, so the check is just that it ended
  // within the limit.
  EXPECT_NE(d->wait(10s), -2);
  EXPECT_TRUE(eventually([&] { return !platform::tcpConnects("127.0.0.1", port, 200ms); }, 10s))
      << "the PHP server outlived the daemon";
}

}  // namespace
}  // namespace wendlo::e2e
