// Whole-program test harness: runs the real wendlod and wendlo-devservice programs in a temporary
// folder and acts as a visitor over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_client.hpp"
#include "platform/net/dial.hpp"
#include "platform/process/process.hpp"
#include "platform/system/env.hpp"
#include "test_support/files.hpp"
#include "test_support/tempdir.hpp"
#include "test_support/wait.hpp"
#include "util/asio.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace wendlo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::readFile;
using test::writeFile;

inline bool onWindows() {
  return platform::osName() == "windows";
}

inline std::string binDir() {
  return platform::getenv("WENDLO_BIN_DIR");
}
inline std::string program(const std::string& name) {
  return pathString(fsPath(binDir()) / (name + std::string(platform::executableSuffix())));
}
// The console build of the daemon.
inline std::string wendlod() {
  return program(onWindows() ? "wendlod-cli" : "wendlod");
}

// A dashboard port for a daemon that must be told one before it starts (a port kept in its
// configuration, which a later start or a relaunch asks for again). Daemons that need no such port
// listen on port 0 and the test reads the port they bound from their log (dashboardPort below).
// This one is drawn from below the range the system hands out for port 0 and for outgoing
// connections, so that no other program's server or connection takes it by chance, and it was
// free when drawn. Should another program hold it all the same, the daemon takes a free port for
// its run and logs it: Running::waitDashboard reads the port from the log, never assumes it.
inline std::uint16_t askedPort() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below(20000, 32000);
  boost::asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(below(pick));
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(io);
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  ADD_FAILURE() << "no free port below the system's own range";
  return 0;
}

// The port of the last "dashboard: listening on http://127.0.0.1:N" line in a daemon's log (a
// relaunched program logs to the same file), or 0 while there is none.
inline std::uint16_t dashboardPort(std::string_view log) {
  constexpr std::string_view kLine = "dashboard: listening on http://127.0.0.1:";
  const auto at = log.rfind(kLine);
  if (at == std::string_view::npos) return 0;
  unsigned port = 0;
  for (std::size_t i = at + kLine.size(); i < log.size() && log[i] >= '0' && log[i] <= '9'; ++i) {
    port = port * 10 + static_cast<unsigned>(log[i] - '0');
    if (port > 65535) return 0;
  }
  return static_cast<std::uint16_t>(port);
}

// The page's address for this run from a daemon's log: the "the page is at" part of its last
// "listening" line; empty while there is none.
inline std::string dashboardPage(std::string_view log) {
  constexpr std::string_view kPart = " — the page is at ";
  const auto line = log.rfind("dashboard: listening on ");
  if (line == std::string_view::npos) return "";
  const auto at = log.find(kPart, line);
  if (at == std::string_view::npos) return "";
  const auto end = log.find_first_of("\r\n", at);
  if (end == std::string_view::npos) return "";
  return std::string(log.substr(at + kPart.size(), end - at - kPart.size()));
}

// The status report of a daemon's dashboard on `port`; an empty object while nothing answers there.
inline json::Value dashboardStatus(std::uint16_t port) {
  static auto hc = platform::HttpClient::create({std::chrono::milliseconds(5000)});
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/local/status";
  auto r = hc->send(Context::background(), req, 1 << 20);
  if (!r || r->status != 200) return json::Value::object();
  auto v = json::parse(r->body);
  return v && v->is_object() ? *v : json::Value::object();
}

// A program running in the background with its standard output and error in one file.
class Running {
 public:
  Running(const std::string& prog, std::vector<std::string> args, const fs::path& log,
          const std::string& stdinFile = "", bool contain = true)
      : log_(log) {
    platform::ProcessSpec spec;
    spec.program = prog;
    spec.args = std::move(args);
    spec.outputFile = pathString(log);
    spec.stdinFile = stdinFile;
    spec.interruptible = true;
    spec.contain = contain;
    auto p = platform::Process::start(spec);
    if (!p) {
      ADD_FAILURE() << "start " << prog << ": " << p.error().message();
      return;
    }
    proc_ = std::move(*p);
  }
  ~Running() {
    if (proc_) proc_->kill();
  }
  bool ok() const { return proc_ != nullptr; }
  std::string output() const { return readFile(log_); }
  // The port a daemon started with "-dashboard-port 0" bound, once it has logged it (0 when it
  // does not within `limit`, or the program ended first).
  std::uint16_t waitDashboardPort(std::chrono::milliseconds limit = 60s) const {
    std::uint16_t port = 0;
    eventually([&] { return (port = dashboardPort(output())) != 0 || !proc_ || proc_->exited(); },
               limit);
    return port;
  }
  // The port of the dashboard the daemon runs, asked for or not, once its status answers there (0
  // when it does not within `limit`, or the program ended first).
  std::uint16_t waitDashboard(std::chrono::milliseconds limit = 60s) const {
    std::uint16_t port = 0;
    eventually(
        [&] {
          port = dashboardPort(output());
          return (port != 0 && !dashboardStatus(port).empty()) || !proc_ || proc_->exited();
        },
        limit);
    return port != 0 && !dashboardStatus(port).empty() ? port : 0;
  }
  // The same for a daemon told to use the port `asked`: that port, unless another program held it
  // and the daemon took another for the run, as its log must then say.
  std::uint16_t waitDashboard(std::uint16_t asked, std::chrono::milliseconds limit = 60s) const {
    const std::uint16_t port = waitDashboard(limit);
    if (port != 0 && port != asked) {
      EXPECT_NE(
          output().find("dashboard: port " + std::to_string(asked) + " is held by another program"),
          std::string::npos)
          << "the dashboard is on " << port << ", not on " << asked << ":\n"
          << output();
    }
    return port;
  }
  platform::Process& proc() { return *proc_; }
  // The exit code, or -2 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit) {
    auto [ctx, cancel] = Context::background().withTimeout(limit);
    auto r = proc_->wait(ctx);
    return r ? *r : -2;
  }

 private:
  fs::path log_;
  std::unique_ptr<platform::Process> proc_;
};

struct RunResult {
  int code = -2;
  std::string output;  // standard output and standard error together
};

inline RunResult runToEnd(const std::string& prog, std::vector<std::string> args,
                          const fs::path& dir, const std::string& input = "",
                          std::chrono::milliseconds limit = 60s) {
  static int seq = 0;
  auto log = dir / ("run-" + std::to_string(++seq) + ".log");
  std::string in;
  if (!input.empty()) {
    in = pathString(dir / ("run-" + std::to_string(seq) + ".in"));
    writeFile(fsPath(in), input);
  }
  Running r(prog, std::move(args), log, in);
  if (!r.ok()) return {};
  int code = r.wait(limit);
  return {code, r.output()};
}

// The development hosting service on a free port.
class Service {
 public:
  explicit Service(const fs::path& dir, std::vector<std::string> extra = {})
      : outbox_(dir / "outbox.txt") {
    std::vector<std::string> args = {
        "--listen",    "127.0.0.1:0", "--outbox",    pathString(outbox_),
        "--poll-hold", "1000",        "--addr-file", pathString(dir / "service.addr")};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Running>(program("wendlo-devservice"), args, dir / "service.log");
    // Starting takes a moment, seconds when the machine is busy.
    EXPECT_TRUE(eventually([&] { return !readFile(dir / "service.addr").empty(); }, 60s))
        << proc_->output();
    url_ = readFile(dir / "service.addr");
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
  }
  const std::string& url() const { return url_; }
  std::string log() const { return proc_->output(); }
  const fs::path& outbox() const { return outbox_; }

 private:
  fs::path outbox_;
  std::unique_ptr<Running> proc_;
  std::string url_;
};

struct Reply {
  int status = 0;
  platform::HeaderList headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (equalFoldASCII(k, name)) return v;
    }
    return "";
  }
};

inline Reply fetch(const std::string& url, const std::string& method = "GET",
                   platform::HeaderList headers = {}, std::optional<std::string> body = {}) {
  static auto hc = platform::HttpClient::create({std::chrono::milliseconds(40000)});
  platform::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  if (body) req.body = *body;
  auto r = hc->send(Context::background(), req, 16 << 20);
  if (!r) {
    ADD_FAILURE() << method << " " << url << ": " << r.error().message();
    return {};
  }
  return {r->status, r->headers, r->body};
}

// The start of the error an update to 0.9.8 leaves when the new version does not come back.
inline constexpr std::string_view kNotBack =
    "update to 0.9.8 failed: the new version did not answer on its dashboard within 60 s; 0.9.7 "
    "was put back";

// The status of the dashboard on `port` once it reports `version` running again together with an
// update error (an update taken back); null when it does not within `limit`.
inline json::Value waitUpdateTakenBack(std::uint16_t port, const std::string& version,
                                       std::chrono::milliseconds limit) {
  json::Value s;
  const bool back = eventually(
      [&] {
        s = dashboardStatus(port);
        return s.value("version", "") == version && !s.value("update_error", "").empty();
      },
      limit);
  return back ? s : json::Value();
}

// Pairs the daemon whose dashboard is on `port` as the page's wizard does (the service runs with
// `--code code`), publishing `root` as `slug` with PHP and watching on; then waits until a visitor
// gets `index.html` of `root` through the service and the daemon reports itself online.
inline void pairAndSeeOnline(std::uint16_t port, const Service& service, const fs::path& root,
                             const std::string& slug, const std::string& code) {
  const std::string dash = "http://127.0.0.1:" + std::to_string(port);
  const platform::HeaderList json = {{"Content-Type", "application/json"}};
  auto start = fetch(dash + "/local/pair/start", "POST", json, R"({"email":"me@example.test"})");
  ASSERT_EQ(start.status, 200) << start.body;
  json::Value req = {
      {"email", "me@example.test"},    {"code", code},        {"slug", slug},
      {"root_path", pathString(root)}, {"php_enabled", true}, {"watch_changes", true}};
  auto finish = fetch(dash + "/local/pair/finish", "POST", json, req.dump());
  ASSERT_EQ(finish.status, 200) << finish.body << service.log();
  ASSERT_TRUE(eventually([&] { return dashboardStatus(port).value("online", false); }, 60s))
      << dashboardStatus(port).dump();
}

// A visitor's view of the project through the service, and the daemon's own, as one line.
inline bool onlineThroughService(const Service& service, const std::string& slug,
                                 const fs::path& root, std::uint16_t port) {
  auto r = fetch(service.url() + "/" + slug + "/");
  return r.status == 200 && r.body == readFile(root / "index.html") &&
         dashboardStatus(port).value("online", false);
}

}  // namespace wendlo::e2e
