// The daemon driven through its dashboard API, against the development service: pairing, live
// settings, unpairing and the request guard.
#include "e2e/harness.hpp"
#include "test_support/env.hpp"
#include "util/json.hpp"

namespace wendlo::e2e {
namespace {

class Dashboard {
 public:
  explicit Dashboard(std::uint16_t port) : base_(fmt::format("http://127.0.0.1:{}", port)) {}
  Reply call(const std::string& method, const std::string& path,
             std::optional<std::string> body = {}, platform::HeaderList headers = {}) const {
    if (body) headers.emplace_back("Content-Type", "application/json");
    return fetch(base_ + path, method, std::move(headers), std::move(body));
  }
  Reply status() const { return call("GET", "/local/status"); }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
};

// The sign-in code the service sent to `email`, from its outbox; empty until it is there.
std::string codeFor(const fs::path& outbox, const std::string& email) {
  std::string text = readFile(outbox);
  std::string prefix = "code for " + email + ": ";
  auto at = text.rfind(prefix);
  if (at == std::string::npos) return "";
  auto end = text.find_first_of("\r\n", at);
  if (end == std::string::npos) return "";
  return text.substr(at + prefix.size(), end - at - prefix.size());
}

// Pairs through the dashboard's wizard calls as me@example.test, with the code from the
// service's outbox, publishing `site` as `slug`.
void pairAs(const Dashboard& dash, const Service& service, const std::string& slug,
            const fs::path& site, const Running& daemon) {
  auto start = dash.call("POST", "/local/pair/start", R"({"email":"me@example.test"})");
  ASSERT_EQ(start.status, 200) << start.body << service.log() << daemon.output();
  std::string code;
  ASSERT_TRUE(
      eventually([&] { return !(code = codeFor(service.outbox(), "me@example.test")).empty(); }));
  auto finish = dash.call("POST", "/local/pair/finish",
                          json::encode(json::Value{{"email", "me@example.test"},
                                                   {"code", code},
                                                   {"slug", slug},
                                                   {"root_path", pathString(site)},
                                                   {"cache_mode", "live"}}));
  ASSERT_EQ(finish.status, 200) << finish.body << daemon.output();
  EXPECT_EQ(finish.body, "{\"ok\":true}\n");
}

TEST(DashboardAPI, PairChangeSettingsAndUnpair) {
  test::TempDir dir;
  auto site = dir.path() / "site";
  auto other = dir.path() / "other";
  writeFile(site / "index.html", "<p>first</p>\n");
  writeFile(other / "index.html", "<p>second</p>\n");
  Service service(dir.path(), {"--visitor-timeout", "3000"});
  auto cfg = dir.path() / "config.json";
  Running daemon(
      wendlod(),
      {"-config", pathString(cfg), "-no-tray", "-dashboard-port", "0", "-server", service.url()},
      dir.path() / "daemon.log");
  const auto port = daemon.waitDashboardPort();
  ASSERT_NE(port, 0) << daemon.output();
  Dashboard dash(port);
  ASSERT_TRUE(platform::tcpConnects("127.0.0.1", port, 1000ms)) << daemon.output();
  // Saved for the -server override, the file keeps the port it held (the default), not the 0
  // that asked the system for one.
  auto stored = json::parse(readFile(cfg));
  ASSERT_TRUE(stored) << readFile(cfg);
  EXPECT_EQ(stored->value("dashboard_port", -1), 4817) << readFile(cfg);

  auto page = dash.call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(dash.status().body.find(R"("paired":false)"), std::string::npos);

  // A page of another site cannot start anything.
  auto foreign = dash.call("POST", "/local/pair/start", R"({"email":"me@example.test"})",
                           {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(codeFor(service.outbox(), "me@example.test"), "");

  // Pairing: the code comes from the service's outbox.
  ASSERT_NO_FATAL_FAILURE(pairAs(dash, service, "blog", site, daemon));
  const std::string publicURL = service.url() + "/blog/";
  std::string status;
  EXPECT_TRUE(eventually([&] {
    status = dash.status().body;
    return status.find(R"("online":true)") != std::string::npos;
  })) << status;
  EXPECT_NE(status.find(R"("paired":true)"), std::string::npos) << status;
  EXPECT_NE(status.find("\"public_url\":\"" + publicURL + "\""), std::string::npos) << status;
  EXPECT_EQ(fetch(publicURL).body, "<p>first</p>\n");

  // A new folder restarts the running set on it at once.
  auto moved = dash.call("PATCH", "/local/config",
                         json::encode(json::Value{{"root_path", pathString(other)}}));
  EXPECT_EQ(moved.body, "{\"ok\":true,\"restart_required\":false}\n");
  EXPECT_TRUE(eventually([&] { return fetch(publicURL).body == "<p>second</p>\n"; }));

  // Ports and the service address take effect only when the program restarts.
  for (auto body : {fmt::format(R"({{"dashboard_port":{}}})", port + 1),
                    fmt::format(R"({{"server":"{}/"}})", service.url())}) {
    auto r = dash.call("PATCH", "/local/config", body);
    EXPECT_EQ(r.body, "{\"ok\":true,\"restart_required\":true}\n") << body;
  }
  EXPECT_NE(readFile(cfg).find(fmt::format("\"dashboard_port\": {}", port + 1)), std::string::npos);
  EXPECT_NE(readFile(cfg).find("\"server\": \"" + service.url() + "\""), std::string::npos);

  // Unpairing stops the tunnel and forgets the token, keeping the project.
  auto unpair = dash.call("POST", "/local/unpair", std::string());
  EXPECT_EQ(unpair.status, 200) << unpair.body;
  status = dash.status().body;
  EXPECT_NE(status.find(R"("paired":false,"online":false)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("project":{"slug":"blog")"), std::string::npos) << status;
  std::string file = readFile(cfg);
  EXPECT_NE(file.find("\"device_token\": \"\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"paired\": false"), std::string::npos) << file;
  EXPECT_NE(fetch(publicURL).status, 200);
}

// A program of another account listening on a free port, started through setpriv as "nobody"
// (Wine runs the host's Linux programs too). It listens until the object goes. Needs root on the
// host; `skip` says why when it cannot be had.
class ForeignListener {
 public:
  ForeignListener() {
    const std::string root = onWindows() ? "Z:" : "";
    std::error_code ec;
    if (!fs::exists(fsPath(root + "/usr/bin/setpriv"), ec) ||
        !fs::exists(fsPath(root + "/usr/bin/python3"), ec)) {
      skip_ = "needs setpriv and python3 on the host";
      return;
    }
    // A host path both sides can reach, readable by "nobody".
    const std::string name =
        fmt::format("wendlo-squat-{}", std::chrono::steady_clock::now().time_since_epoch().count());
    hold_ = "/tmp/" + name + ".hold";
    ready_ = "/tmp/" + name + ".ready";
    writeFile(fsPath(root + hold_), "");
    platform::ProcessSpec spec;
    spec.program = root + "/usr/bin/setpriv";
    spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                 // The port it bound goes into the ready file, whole (written aside, then renamed).
                 fmt::format("import os, socket, time\n"
                             "s = socket.socket()\n"
                             "s.bind(('127.0.0.1', 0))\n"
                             "s.listen()\n"
                             "open('{0}.tmp', 'w').write(str(s.getsockname()[1]))\n"
                             "os.rename('{0}.tmp', '{0}')\n"
                             "end = time.time() + 120\n"
                             "while os.path.exists('{1}') and time.time() < end:\n"
                             "    time.sleep(0.1)\n",
                             ready_, hold_)};
    spec.contain = false;
    auto p = platform::Process::start(spec);
    if (!p) {
      skip_ = "setpriv: " + p.error().message();
      return;
    }
    proc_ = std::move(*p);
    if (!eventually([&] { return fs::exists(fsPath(root + ready_), ec); }, 20s)) {
      skip_ = "needs root on the host to listen as another user";
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(readFile(fsPath(root + ready_))));
  }
  ~ForeignListener() {
    const std::string root = onWindows() ? "Z:" : "";
    std::error_code ec;
    fs::remove(fsPath(root + hold_), ec);
    fs::remove(fsPath(root + ready_), ec);
    if (proc_) (void)proc_->wait(Context::background().withTimeout(10s).first);
  }
  const std::string& skip() const { return skip_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string hold_, ready_, skip_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::Process> proc_;
};

// A stand-in for the browser opener (xdg-open, found first on PATH) that notes each address it is
// given. Windows opens the browser its own way, which the tests cannot see.
class Opener {
 public:
  explicit Opener(const fs::path& dir) : file_(dir / "opened.txt") {
    if (onWindows()) return;
    writeFile(dir / "bin" / "xdg-open",
              fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n", pathString(file_)));
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    path_.emplace("PATH", pathString(dir / "bin") + ":" + platform::getenv("PATH"));
  }
  bool sees() const { return !onWindows(); }
  // The addresses opened so far, one a line.
  std::string opened() const { return readFile(file_); }

 private:
  fs::path file_;
  std::optional<test::ScopedEnv> path_;
};

// One start of the daemon that is expected to end by itself. Not contained: the opener it starts
// must outlive it.
RunResult startAndEnd(const fs::path& dir, std::vector<std::string> args) {
  static int runs = 0;
  const fs::path log = dir / fmt::format("start-{}.log", ++runs);
  Running p(wendlod(), std::move(args), log, "", false);
  const int code = p.ok() ? p.wait(60s) : -2;
  return {code, p.output()};
}

// One daemon per configuration: a second start on it opens the first one's dashboard, wherever
// that listens, and changes nothing; the pairing wizard refuses; start at login can still be
// registered; another configuration runs beside it.
TEST(OneDaemonPerConfiguration, ASecondStartOpensTheFirstsDashboard) {
  test::TempDir dir;
  Opener opener(dir.path());
  auto cfg = pathString(dir.path() / "config.json");
  Service service(dir.path());
  Running first(wendlod(),
                {"-config", cfg, "-no-tray", "-dashboard-port", "0", "-server", service.url()},
                dir.path() / "first.log");
  const auto port = first.waitDashboardPort();
  ASSERT_NE(port, 0) << first.output();
  std::string page;
  ASSERT_TRUE(eventually([&] { return !(page = dashboardPage(first.output())).empty(); }));
  EXPECT_TRUE(hasSuffix(page, fmt::format(".localhost:{}/", port))) << page;
  const std::string stored = readFile(fsPath(cfg));

  // The second start asks for the default port, which the first does not use: it is still the
  // same configuration. Its override is not saved, since the running daemon owns the file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-config", cfg, "-no-tray"},
        std::vector<std::string>{"-config", cfg, "-no-tray", "-dashboard-port", "4999"}}) {
    auto r = startAndEnd(dir.path(), args);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("wendlod: already running — opening " + page), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("dashboard: listening"), std::string::npos) << r.output;
  }
  EXPECT_EQ(readFile(fsPath(cfg)), stored);
  if (opener.sees()) {
    EXPECT_TRUE(eventually([&] { return opener.opened() == page + "\n" + page + "\n"; }))
        << opener.opened();
  }

  // Pairing on the command line would be undone by the daemon's next save: refused.
  auto pair = runToEnd(wendlod(), {"pair", "-config", cfg}, dir.path(), "me@example.test\n");
  EXPECT_EQ(pair.code, 1) << pair.output;
  EXPECT_NE(pair.output.find("wendlod pair: a running wendlod uses this configuration — pair from "
                             "its dashboard at " +
                             page + ", or stop it first"),
            std::string::npos)
      << pair.output;
  EXPECT_EQ(pair.output.find("E-mail"), std::string::npos) << pair.output;
  EXPECT_EQ(readFile(fsPath(cfg)), stored);
  // Start at login touches only its registration.
  auto install = runToEnd(wendlod(), {"install", "-config", cfg}, dir.path());
  EXPECT_EQ(install.code, 0) << install.output;
  auto uninstall = runToEnd(wendlod(), {"uninstall"}, dir.path());
  EXPECT_EQ(uninstall.code, 0) << uninstall.output;

  // Another configuration is another daemon.
  Running other(wendlod(),
                {"-config", pathString(dir.path() / "other.json"), "-no-tray", "-dashboard-port",
                 "0", "-server", service.url()},
                dir.path() / "other.log");
  const auto otherPort = other.waitDashboardPort();
  ASSERT_NE(otherPort, 0) << other.output();
  EXPECT_NE(otherPort, port);
  EXPECT_EQ(dashboardStatus(otherPort).value("version", ""),
            dashboardStatus(port).value("version", "x"));
  EXPECT_FALSE(first.proc().exited()) << first.output();
}

// A daemon killed outright leaves its lock behind in no way: the next start runs.
TEST(OneDaemonPerConfiguration, AKilledDaemonDoesNotKeepTheNextStartOut) {
  test::TempDir dir;
  auto cfg = pathString(dir.path() / "config.json");
  Service service(dir.path());
  std::string firstPage;
  {
    Running first(wendlod(),
                  {"-config", cfg, "-no-tray", "-dashboard-port", "0", "-server", service.url()},
                  dir.path() / "first.log");
    ASSERT_NE(first.waitDashboardPort(), 0) << first.output();
    ASSERT_TRUE(eventually([&] { return !(firstPage = dashboardPage(first.output())).empty(); }));
    first.proc().kill();
    ASSERT_NE(first.wait(30s), -2);
  }
  EXPECT_TRUE(fs::exists(fsPath(cfg + ".lock")));
  Running next(wendlod(),
               {"-config", cfg, "-no-tray", "-dashboard-port", "0", "-server", service.url()},
               dir.path() / "next.log");
  const auto port = next.waitDashboardPort();
  ASSERT_NE(port, 0) << next.output();
  EXPECT_EQ(next.output().find("already running"), std::string::npos) << next.output();
  EXPECT_EQ(dashboardStatus(port).value("paired", true), false);
  // A new run, a new address: nothing learnt of the old one is any use.
  std::string page = dashboardPage(next.output());
  EXPECT_FALSE(page.empty());
  EXPECT_NE(page, firstPage);
}

// The port is held by a program of another account: the daemon runs all the same, publishes the
// site and serves its dashboard on a free port for this run, and sends no browser to the held
// port.
TEST(OneDaemonPerConfiguration, APortHeldByAnotherAccountKeepsNothingOffline) {
  ForeignListener squatter;
  if (!squatter.skip().empty()) GTEST_SKIP() << squatter.skip();
  test::TempDir dir;
  Opener opener(dir.path());
  auto site = dir.path() / "site";
  writeFile(site / "index.html", "<p>held</p>\n");
  auto cfg = pathString(dir.path() / "config.json");
  Service service(dir.path(), {"--visitor-timeout", "3000"});
  const auto held = squatter.port();
  Running daemon(wendlod(),
                 {"-config", cfg, "-no-tray", "-dashboard-port", std::to_string(held), "-server",
                  service.url()},
                 dir.path() / "daemon.log");
  std::uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    port = daemon.waitDashboardPort();
    return (port != 0 && port != held) || daemon.proc().exited();
  })) << daemon.output();
  ASSERT_FALSE(daemon.proc().exited()) << daemon.output();
  EXPECT_NE(daemon.output().find(fmt::format(
                "dashboard: port {} is held by another program — the dashboard takes a free port "
                "for this run",
                held)),
            std::string::npos)
      << daemon.output();
  // The configured port stays what the user chose, for the next start.
  EXPECT_NE(readFile(fsPath(cfg)).find(fmt::format("\"dashboard_port\": {}", held)),
            std::string::npos);

  Dashboard dash(port);
  ASSERT_NO_FATAL_FAILURE(pairAs(dash, service, "held", site, daemon));
  EXPECT_TRUE(eventually([&] { return fetch(service.url() + "/held/").body == "<p>held</p>\n"; }))
      << daemon.output();
  if (opener.sees()) {
    EXPECT_EQ(opener.opened(), "");
  }
}

}  // namespace
}  // namespace wendlo::e2e
