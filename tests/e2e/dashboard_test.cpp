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
  auto start = dash.call("POST", "/local/pair/start", R"({"email":"me@example.test"})");
  ASSERT_EQ(start.status, 200) << start.body << service.log();
  std::string code;
  ASSERT_TRUE(
      eventually([&] { return !(code = codeFor(service.outbox(), "me@example.test")).empty(); }));
  auto finish = dash.call("POST", "/local/pair/finish",
                          json::encode(json::Value{{"email", "me@example.test"},
                                                   {"code", code},
                                                   {"slug", "blog"},
                                                   {"root_path", pathString(site)},
                                                   {"cache_mode", "live"}}));
  ASSERT_EQ(finish.status, 200) << finish.body << daemon.output();
  EXPECT_EQ(finish.body, "{\"ok\":true}\n");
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

// Something already answers on the dashboard's port: the browser is sent there only when it is
// this account's own listener; another account's gets nothing and the start fails.
TEST(DashboardAPI, APortHeldByAnotherAccountIsNotOpened) {
  test::TempDir dir;
  auto cfg = pathString(dir.path() / "config.json");
  // A stand-in for the browser opener that notes each address it is given.
  const fs::path opened = dir.path() / "opened.txt";
  std::optional<test::ScopedEnv> path;
  if (!onWindows()) {
    writeFile(dir.path() / "bin" / "xdg-open",
              fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n", pathString(opened)));
    fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms::owner_all);
    path.emplace("PATH", pathString(dir.path() / "bin") + ":" + platform::getenv("PATH"));
  }
  // Not contained: the opener it starts must outlive the program, which ends right after.
  int runs = 0;
  auto start = [&](std::uint16_t port) {
    const fs::path log = dir.path() / fmt::format("start-{}.log", ++runs);
    Running p(wendlod(), {"-config", cfg, "-no-tray", "-dashboard-port", std::to_string(port)}, log,
              "", false);
    const int code = p.ok() ? p.wait(60s) : -2;
    return RunResult{code, p.output()};
  };

  {  // This account's own listener: "already running", and the browser goes there.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor own(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = own.local_endpoint().port();
    auto r = start(port);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("wendlod: already running — opening"), std::string::npos) << r.output;
    if (!onWindows()) {
      EXPECT_TRUE(eventually([&] { return !readFile(opened).empty(); }));
      EXPECT_EQ(readFile(opened), fmt::format("http://127.0.0.1:{}\n", port));
      fs::remove(opened);
    }
  }

  ForeignListener squatter;
  if (!squatter.skip().empty()) GTEST_SKIP() << squatter.skip();
  const auto port = squatter.port();
  auto r = start(port);
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(
      r.output.find(fmt::format("wendlod: port {} is held by another account or program", port)),
      std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("already running"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(opened)) << readFile(opened);
}

}  // namespace
}  // namespace wendlo::e2e
