// The link coming back: the real daemon runs in a network namespace of its own, reaching the
// scripted service through a veth pair by a name its own hosts file gives, while the test cuts the
// path in four ways and times how long after the end of each the first visitor is answered:
//   (a) the path drops every packet silently (half-open connections), then heals;
//   (b) the daemon is stopped (SIGSTOP) with its network gone, as a sleeping PC is, then continued;
//   (c) the service is down (connections refused), then back;
//   (d) the service's name moves to another address and the old one goes silent.
// The short forms (seconds) run here; WENDLO_LINK_LONG=1 gives the long forms (minutes) that
// bench/link/run measures, and the idle-traffic measurement.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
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
using e2e::readFile;
using e2e::writeFile;
namespace fs = std::filesystem;

bool longForm() {
  const char* v = std::getenv("WENDLO_LINK_LONG");
  return v && std::string_view(v) == "1";
}

Result<platform::CaptureResult> run(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = args.front();
  spec.args.assign(args.begin() + 1, args.end());
  return platform::runCapture(Context::background(), spec, 30s);
}

// A network namespace joined to this one by a veth pair: this side has two addresses (the
// service's first and second home), the namespace one, and a packet filter in the namespace that
// the test switches.
class LinkNet {
 public:
  LinkNet() {
    const int id = static_cast<int>(::getpid() % 200) + 20;
    ns_ = "wlink" + std::to_string(::getpid());
    host_ = "wlh" + std::to_string(::getpid());
    inner_ = "wln" + std::to_string(::getpid());
    const std::string net = "10.231." + std::to_string(id) + ".";
    first_ = net + "1";
    second_ = net + "3";
    device_ = net + "2";
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (!platform::lookPath("ip") || !platform::lookPath("nft")) {
      why_ = "needs ip(8) and nft(8) (scripts/bootstrap installs them)";
      return;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", ns_},
        {"ip", "link", "add", host_, "type", "veth", "peer", "name", inner_},
        {"ip", "link", "set", inner_, "netns", ns_},
        {"ip", "addr", "add", first_ + "/24", "dev", host_},
        {"ip", "addr", "add", second_ + "/24", "dev", host_},
        {"ip", "link", "set", host_, "up"},
        {"ip", "netns", "exec", ns_, "ip", "addr", "add", device_ + "/24", "dev", inner_},
        {"ip", "netns", "exec", ns_, "ip", "link", "set", inner_, "up"},
        {"ip", "netns", "exec", ns_, "ip", "link", "set", "lo", "up"},
    };
    for (const auto& s : steps) {
      auto r = run(s);
      if (!r || r->exitCode != 0) {
        why_ = "cannot set up a network namespace here: " + (r ? r->output : r.error().message());
        return;
      }
    }
    ok_ = true;
    filter("");
  }
  ~LinkNet() {
    if (ok_) {
      (void)run({"ip", "netns", "del", ns_});
      (void)run({"ip", "link", "del", host_});
    }
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& ns() const { return ns_; }
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }

  // Replaces the namespace's filter: `rules` go into its input and output chains (for the veth
  // side only), with a byte counter in front of them.
  void filter(const std::string& rules) {
    const std::string act = rules.empty() ? "accept" : rules;
    const std::string text = fmt::format(
        "table inet wl {{}}\ndelete table inet wl\ntable inet wl {{\n"
        " chain out {{\n  type filter hook output priority 0;\n  oifname \"{0}\" counter\n"
        "  oifname \"{0}\" {1}\n }}\n"
        " chain in {{\n  type filter hook input priority 0;\n  iifname \"{0}\" counter\n"
        "  iifname \"{0}\" {1}\n }}\n}}\n",
        inner_, act);
    const std::string file = "/tmp/" + ns_ + ".nft";
    writeFile(file, text);
    auto r = run({"ip", "netns", "exec", ns_, "nft", "-f", file});
    fs::remove(file);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().message()) << text;
  }
  void dropAll() { filter("drop"); }
  void dropTo(const std::string& addr) {
    filter("ip daddr " + addr + " drop\n  ip saddr " + addr + " drop");
  }
  void heal() { filter(""); }

  // Bytes and packets through the veth side since the filter was last set: out, in.
  struct Counts {
    std::uint64_t bytesOut = 0, bytesIn = 0, packetsOut = 0, packetsIn = 0;
  };
  Counts counts() {
    Counts c;
    auto r = run({"ip", "netns", "exec", ns_, "nft", "list", "table", "inet", "wl"});
    if (!r) return c;
    std::regex re(R"(chain (out|in) \{[^}]*?counter packets (\d+) bytes (\d+))");
    for (std::sregex_iterator it(r->output.begin(), r->output.end(), re), end; it != end; ++it) {
      const bool out = (*it)[1] == "out";
      (out ? c.packetsOut : c.packetsIn) = std::stoull((*it)[2]);
      (out ? c.bytesOut : c.bytesIn) = std::stoull((*it)[3]);
    }
    return c;
  }

 private:
  bool ok_ = false;
  std::string why_, ns_, host_, inner_, first_, second_, device_;
};

constexpr const char* kServiceName = "svc.wendlo.test";

// The daemon inside the namespace, with a hosts file of its own that names the service.
class NsDaemon : public DaemonUnit {
 public:
  NsDaemon(const LinkNet& net, const fs::path& dir, const std::string& server,
           std::vector<std::pair<std::string, std::string>> env = {})
      : DaemonUnit(spec(net, dir, server, std::move(env)), dir, dir / "daemon.log"),
        hosts_(dir / "hosts") {}
  // Rewrites the hosts file in place (the daemon sees it through a bind mount of this inode).
  void pointAt(const std::string& addr) { writeHosts(hosts_, addr); }

 private:
  static void writeHosts(const fs::path& hosts, const std::string& addr) {
    std::ofstream out(hosts, std::ios::trunc);
    out << "127.0.0.1 localhost\n" << addr << " " << kServiceName << "\n";
  }
  static platform::ProcessSpec spec(const LinkNet& net, const fs::path& dir,
                                    const std::string& server,
                                    std::vector<std::pair<std::string, std::string>> env) {
    writeFile(dir / "config.json",
              configText({server, (dir / "site").string(), /*php=*/false, /*watch=*/false}));
    writeFile(dir / "site/index.html", "<p>home</p>\n");
    writeHosts(dir / "hosts", net.first());
    platform::ProcessSpec spec;
    spec.program = "ip";
    const std::string script =
        "mount --bind \"$WL_HOSTS\" /etc/hosts && exec \"$WL_DAEMON\" -config \"$WL_CONFIG\" "
        "-no-tray -dashboard-port 0";
    spec.args = {"netns", "exec", net.ns(), "unshare", "--mount", "sh", "-c", script};
    spec.setEnv = {{"WL_HOSTS", (dir / "hosts").string()},
                   {"WL_DAEMON", e2e::wendlod()},
                   {"WL_CONFIG", (dir / "config.json").string()}};
    spec.setEnv.insert(spec.setEnv.end(), env.begin(), env.end());
    return spec;
  }

  fs::path hosts_;
};

enum class Road { Silent, Sleep, Refused, Moved };

struct RoadCase {
  Road road;
  const char* name;
  std::chrono::seconds shortFault, longFault;
};

class LinkRoads : public ::testing::TestWithParam<RoadCase> {};

TEST_P(LinkRoads, FirstVisitorAnsweredSoonAfterTheLinkIsBack) {
  const RoadCase rc = GetParam();
  if (rc.shortFault.count() == 0 && !longForm()) {
    GTEST_SKIP()
        << "the same road with the restore at another point of the back-off: long form only";
  }
  LinkNet net;
  if (!net.ok()) WENDLO_NO_NAMESPACE(net.why());
  test::TempDir dir;
  FaultService service;
  // Held polls as the service holds them, so that a poll's connection sits idle.
  service.holdPolls(25s);
  FaultProxy proxy(service.port(), "0.0.0.0");
  const std::string server = fmt::format("http://{}:{}", kServiceName, proxy.port());
  NsDaemon d(net, dir.path(), server);
  ASSERT_GT(d.pid(), 0) << d.log();

  // Settled: a visitor answered and a poll held again.
  std::string warm = service.visit("GET", "/");
  ASSERT_TRUE(service.waitAnswered({warm}, 60s)) << d.log();
  ASSERT_TRUE(eventually([&] { return service.heartbeatCount() > 0; }, 30s)) << d.log();
  std::this_thread::sleep_for(1s);

  const auto fault = longForm() ? rc.longFault : rc.shortFault;
  std::printf("road %s: fault for %lld s\n", rc.name, static_cast<long long>(fault.count()));
  switch (rc.road) {
    case Road::Silent:
      net.dropAll();
      std::this_thread::sleep_for(fault);
      net.heal();
      break;
    case Road::Sleep:
      net.dropAll();
      ASSERT_EQ(::kill(d.pid(), SIGSTOP), 0);
      std::this_thread::sleep_for(fault);
      net.heal();
      ASSERT_EQ(::kill(d.pid(), SIGCONT), 0);
      break;
    case Road::Refused:
      proxy.setMode(FaultProxy::Mode::Down);
      service.dropHeldPolls();
      std::this_thread::sleep_for(fault);
      proxy.setMode(FaultProxy::Mode::Pass);
      break;
    case Road::Moved:
      std::this_thread::sleep_for(fault);
      net.dropTo(net.first());
      service.dropHeldPolls();
      d.pointAt(net.second());
      break;
  }
  // Polls held across the fault may sit on connections that died in it (their close was lost):
  // the service lets them go, so that the visitor below waits for a poll that can carry it.
  service.dropHeldPolls();
  const auto t0 = std::chrono::steady_clock::now();
  std::string id = service.visit("GET", "/");
  const bool answered = service.waitAnswered({id}, longForm() ? 300s : 120s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(answered) << d.log() << "polls seen: " << service.pollCount();
  if (std::getenv("WENDLO_LINK_LOG")) std::printf("%s\n", d.log().c_str());
  EXPECT_EQ(service.answer(id).status, 200);
  std::printf("road %s: %.2f s from restore to the first answered visitor\n", rc.name, took);
  if (rc.road == Road::Moved) {
    // Found by the name's new answer, not by waiting for the old path to time out.
    EXPECT_NE(d.log().find("the service's address changed"), std::string::npos) << d.log();
  }
  // Still serving after that.
  std::string next = service.visit("GET", "/");
  EXPECT_TRUE(service.waitAnswered({next}, 60s)) << d.log();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, LinkRoads,
    ::testing::Values(RoadCase{Road::Silent, "a-silent-drop", 8s, 120s},
                      RoadCase{Road::Sleep, "b-stopped", 8s, 300s},
                      RoadCase{Road::Refused, "c-refused", 8s, 120s},
                      RoadCase{Road::Moved, "d-moved", 2s, 30s},
                      // Restored half-way through a 60-second wait of the old back-off.
                      RoadCase{Road::Silent, "a-silent-drop-150s", 0s, 150s},
                      RoadCase{Road::Refused, "c-refused-150s", 0s, 150s}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& c : n) {
        if (c == '-') c = '_';
      }
      return n;
    });

}  // namespace
}  // namespace wendlo::fault

namespace wendlo::fault {
namespace {

// Bytes on the wire (IP packets through the namespace's veth, TLS included) of a paired daemon
// with nothing to do, over ten minutes, as bytes a day; the service is reached over HTTPS through
// a local nginx that ends TLS, and holds polls 25 s as the service does. Long form only.
TEST(LinkIdle, BytesADay) {
  if (!longForm()) GTEST_SKIP() << "a ten-minute measurement: WENDLO_LINK_LONG=1 (bench/link/run)";
  if (!platform::lookPath("nginx") || !platform::lookPath("openssl")) {
    GTEST_SKIP() << "needs nginx and openssl for the TLS end";
  }
  LinkNet net;
  if (!net.ok()) WENDLO_NO_NAMESPACE(net.why());
  test::TempDir dir;
  FaultService service;
  service.holdPolls(25s);
  const fs::path tls = dir.path() / "tls";
  fs::create_directories(tls / "logs");
  auto cert =
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-days", "2", "-subj", std::string("/CN=") + kServiceName, "-addext",
           std::string("subjectAltName=DNS:") + kServiceName, "-keyout", (tls / "key.pem").string(),
           "-out", (tls / "cert.pem").string()});
  ASSERT_TRUE(cert && cert->exitCode == 0) << (cert ? cert->output : cert.error().message());
  // nginx takes no port from the system: it listens on a socket of its own, and a proxy on a port
  // the system picked carries the bytes through unchanged.
  const fs::path socket = tls / "nginx.sock";
  writeFile(tls / "nginx.conf", fmt::format(R"(daemon off;
pid {0}/nginx.pid;
error_log {0}/logs/error.log;
events {{}}
http {{
  log_format sizes '$request_length $bytes_sent $request';
  access_log {0}/logs/access.log sizes;
  client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0};
  uwsgi_temp_path {0}; scgi_temp_path {0};
  upstream service {{ server 127.0.0.1:{2}; keepalive 4; }}
  server {{
    listen unix:{1} ssl;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    keepalive_timeout 120s;
    location / {{
      proxy_pass http://service;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_read_timeout 60s;
    }}
  }}
}}
)",
                                            tls.string(), socket.string(), service.port()));
  platform::ProcessSpec ng;
  ng.program = "nginx";
  ng.args = {"-c", (tls / "nginx.conf").string(), "-p", tls.string()};
  ng.outputFile = (tls / "nginx.out").string();
  auto nginx = platform::Process::start(ng);
  ASSERT_TRUE(nginx.has_value()) << nginx.error().message();

  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 30s)) << readFile(tls / "nginx.out");
  FaultProxy front(socket, net.first());
  NsDaemon d(net, dir.path(), fmt::format("https://{}:{}", kServiceName, front.port()),
             {{"SSL_CERT_FILE", (tls / "cert.pem").string()}});
  ASSERT_GT(d.pid(), 0);
  std::string warm = service.visit("GET", "/");
  ASSERT_TRUE(service.waitAnswered({warm}, 60s)) << d.log() << readFile(tls / "logs/error.log");
  std::this_thread::sleep_for(30s);  // past the start-up calls

  net.heal();  // counters from zero
  const int polls0 = service.pollCount(), beats0 = service.heartbeatCount();
  std::chrono::seconds span = 600s;
  if (const char* v = std::getenv("WENDLO_LINK_IDLE_SECONDS"))
    span = std::chrono::seconds(std::atoi(v));
  std::this_thread::sleep_for(span);
  const auto c = net.counts();
  const int polls = service.pollCount() - polls0, beats = service.heartbeatCount() - beats0;
  const double perDay = 86400.0 / static_cast<double>(span.count());
  const double total = static_cast<double>(c.bytesOut + c.bytesIn) * perDay;
  // TCP/IP headers: 20 + 32 bytes a packet (IPv4, TCP with timestamps).
  const double headers = static_cast<double>(c.packetsOut + c.packetsIn) * 52 * perDay;
  std::printf(
      "idle: %d polls, %d heartbeats in %lld s; out %llu B / %llu packets, in %llu B / %llu "
      "packets\nidle: %.0f bytes a day (%.2f MB), of which TCP/IP headers %.0f\n",
      polls, beats, static_cast<long long>(span.count()),
      static_cast<unsigned long long>(c.bytesOut), static_cast<unsigned long long>(c.packetsOut),
      static_cast<unsigned long long>(c.bytesIn), static_cast<unsigned long long>(c.packetsIn),
      total, total / 1e6, headers);
  std::printf("idle: nginx access log (request length, bytes sent):\n%s\n",
              readFile(tls / "logs/access.log").substr(0, 4000).c_str());
  if (std::getenv("WENDLO_LINK_LOG")) std::printf("%s\n", d.log().c_str());
  EXPECT_LE(total, 3e6);
  (*nginx)->kill();
}

}  // namespace
}  // namespace wendlo::fault
