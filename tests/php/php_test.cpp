#include "php/php.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "php/support.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/tempdir.hpp"
#include "util/strings.hpp"

using namespace wendlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Empty where executables carry no extension; the Find test also uses that emptiness to tell
// Windows from other systems.
const std::string suffix(platform::executableSuffix());

std::string exeName(const std::string& base) {
  return base + suffix;
}

// An empty file without execute rights is enough for Find's configured and folder candidates. The
// tests rely on writeFile making the missing parent folders.
void touch(const fs::path& p) {
  test::writeFile(p, "");
}

// A last line without a newline still counts, and a file that does not exist gives 0, since the
// loop then never starts.
int countLines(const fs::path& p) {
  std::ifstream in(p);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Sends a GET without a body under a context that nobody cancels. The path is passed on as
// written, so escapes must already be in it, and the query comes without its "?".
serve::Answer get(const php::Runtime& rt, std::string path, std::string query = "",
                  serve::HeaderMap headers = {}) {
  return rt.Handle(Context::background(), "GET", path, query, headers, "");
}

void expectRefusal(const serve::Answer& r, int status, const std::string& text) {
  EXPECT_EQ(r.Status, status);
  // The proxy's own failures say so, for the request log.
  if (status == 502) {
    EXPECT_EQ(r.By, serve::Responder::Error) << text;
  }
  EXPECT_EQ(r.Body, text + "\n");
  EXPECT_EQ(r.Headers, (serve::HeaderMap{{"Content-Type", "text/plain; charset=utf-8"}}));
}

// The addresses of the pool's servers, in pool order.
std::vector<std::string> addrs(const php::Runtime& rt) {
  // One snapshot of the pool: a server that restarts afterwards gets a new address, which this
  // list does not have.
  std::vector<std::string> out;
  for (const auto& s : rt.servers()) out.push_back(s.addr);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// True once no process of any of the pool's servers runs any more.
bool allEnded(const php::Runtime& rt) {
  // The list is taken anew on each call, so this can be polled while a shutdown is under way. A
  // server without a cmd counts as ended, and so does an empty list.
  auto servers = rt.servers();
  return std::none_of(servers.begin(), servers.end(),
                      [](const auto& s) { return s.cmd && s.cmd->unitRunning(); });
}

// The server that answered an /echo of the stand-in: the "Host" it was sent.
std::string echoedHost(const serve::Answer& r) {
  // The leading newline ties the match to the start of a header line, so a longer name that ends
  // in "Host" is not taken. The pattern is 7 characters long, which is the offset added below. The
  // value ends at CR or LF, whichever comes first; with neither, substr takes the rest of the
  // body.
  auto at = r.Body.find("\nHost: ");
  if (at == std::string::npos) return {};
  auto start = at + 7;
  return r.Body.substr(start, r.Body.find_first_of("\r\n", start) - start);
}

}  // namespace

// ---- discovery ------------------------------------------------------------------------------

TEST(Find, PrefersOverrideThenProgramFolderThenConfigFolderThenSearchPath) {
  test::TempDir tmp;
  // The candidates are put in place from the lowest priority to the highest, so each step shows
  // the newest one winning over those already there.
  fs::path exeDir = tmp.path() / "exe", cfgDir = tmp.path() / "cfg", onPath = tmp.path() / "path";
  fs::path override = tmp.path() / "custom" / "my-php";
  fs::path inExe = exeDir / "runtime" / "php" / exeName("php");
  fs::path inCfg = cfgDir / "runtime" / "php" / exeName("php");
  fs::create_directories(onPath);
  // On Windows the search path takes any PATHEXT extension; elsewhere it must be executable.
  fs::path pathPHP = onPath / (suffix.empty() ? "php" : "php.bat");
  test::writeFile(pathPHP, "#!/bin/sh\n");
  fs::permissions(pathPHP, fs::perms::owner_all, fs::perm_options::add);
  // PATH is replaced, not extended, so a PHP installed on the machine cannot answer instead of the
  // file made here.
  test::ScopedEnv path("PATH", pathString(onPath));
  test::ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");

  std::string ov = pathString(override), ed = pathString(exeDir), cd = pathString(cfgDir);
  // Compares which file is meant, not how the path is spelled. The error code keeps equivalent()
  // from throwing when a file is missing, and an empty result is turned down before it is asked.
  auto same = [](const std::string& got, const fs::path& want) {
    std::error_code ec;
    return !got.empty() && fs::equivalent(fsPath(got), want, ec);
  };

  // Nothing placed yet: the search path answers, also for a configured path that does not exist.
  EXPECT_TRUE(same(php::Find("", "", ""), pathPHP));
  EXPECT_TRUE(same(php::Find(ov, ed, cd), pathPHP));

  touch(inCfg);
  EXPECT_TRUE(same(php::Find(ov, ed, cd), inCfg));
  EXPECT_TRUE(same(php::Find("", "", ""), pathPHP)) << "empty folders are skipped";
  touch(inExe);
  EXPECT_TRUE(same(php::Find(ov, ed, cd), inExe));
  EXPECT_TRUE(same(php::Find("", "", cd), inCfg));
  touch(override);
  EXPECT_EQ(php::Find(ov, ed, cd), ov) << "an existing configured path is returned unchanged";

  // The search path is empty now and no folder is given, so nothing is left to find; that is told
  // by empty text, not by an error.
  fs::remove(pathPHP);
  EXPECT_EQ(php::Find("", "", ""), "");
}

TEST(Version, FirstLineCachedUntilTheExecutableChanges) {
  test::TempDir tmp;
  fs::path bin = tmp.path() / exeName("php"), count = tmp.path() / "runs";
  // With a copy of its own the test can change the file's modification time without touching the
  // shared child, and the path has no remembered answer yet.
  fs::copy_file(test::childPath(), bin);
  test::ScopedEnv counter("TEST_CHILD_COUNT", pathString(count));
  std::string b = pathString(bin);

  EXPECT_EQ(php::Version(Context::background(), b), "PHP 9.9.9 (cli) (fake)");
  EXPECT_EQ(php::Version(Context::background(), b), "PHP 9.9.9 (cli) (fake)");
  EXPECT_EQ(countLines(count), 1) << "an unchanged executable is asked once";

  // A failing executable answers empty text, and that answer is remembered as well.
  fs::last_write_time(bin, fs::last_write_time(bin) + 10s);
  {
    test::ScopedEnv failing("TEST_CHILD_FAIL", "1");
    EXPECT_EQ(php::Version(Context::background(), b), "");
    EXPECT_EQ(countLines(count), 2);
  }
  // The failure switch is off again, so a new run would succeed. Empty text and an unchanged count
  // of 2 show that the answer came from memory.
  EXPECT_EQ(php::Version(Context::background(), b), "");
  EXPECT_EQ(countLines(count), 2);

  // The contents stay the same; the modification time alone makes the remembered answer stale. A
  // step of 10 s shows even on file systems that store coarse times.
  fs::last_write_time(bin, fs::last_write_time(bin) + 10s);
  EXPECT_EQ(php::Version(Context::background(), b), "PHP 9.9.9 (cli) (fake)");
  EXPECT_EQ(countLines(count), 3);

  EXPECT_EQ(php::Version(Context::background(), pathString(tmp.path() / "missing")), "");
}

// ---- the upstream process and the proxy, with a stand-in for PHP --------------------------

TEST(Start, FailsFastWhenTheServerExitsAtOnce) {
  test::TempDir tmp;
  // A copy of its own: the failed version answer is remembered for this path.
  fs::path bin = tmp.path() / exeName("php");
  fs::copy_file(test::childPath(), bin);
  test::ScopedEnv failing("TEST_CHILD_FAIL", "1");
  // Missing the exit would mean waiting out the whole readiness limit, here a minute; noticing it
  // takes about half a second under Wine on a loaded machine.
  php::Supervision sup;
  sup.readyLimit = 60s;
  auto started = Clock::now();
  auto rt = php::Start(Context::background(), pathString(bin), pathString(tmp.path()),
                       pathString(tmp.path() / "cfg"), false, sup);
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(hasPrefix(rt.error().message(), "php upstream did not start on 127.0.0.1:"))
      << rt.error().message();
  // Half of the limit set above: far more than noticing the exit takes, yet too little for a start
  // that waits the limit out.
  EXPECT_LT(Clock::now() - started, 30s);
  // The router was written before the start was tried.
  EXPECT_TRUE(fs::exists(tmp.path() / "cfg" / "php-router.php"));
}

TEST(Start, ReportsUnwritableConfigFolderAndMissingProgram) {
  test::TempDir tmp;
  // A plain file stands where the config folder's parent would have to be, so the folder cannot be
  // made even by a user with full rights.
  test::writeFile(tmp.path() / "file", "x");
  auto rt = php::Start(Context::background(), test::childPath(), pathString(tmp.path()),
                       pathString(tmp.path() / "file" / "cfg"), false);
  EXPECT_FALSE(rt.has_value());
  // The config folder is usable this time, which leaves the missing executable as the reason for
  // the failure.
  rt = php::Start(Context::background(), pathString(tmp.path() / exeName("nophp")),
                  pathString(tmp.path()), pathString(tmp.path() / "cfg"), false);
  EXPECT_FALSE(rt.has_value());
}

class FakeUpstream : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the start fails, the assertion below leaves rt_ null and the test body is not run.
    auto r = php::Start(Context::background(), test::childPath(), pathString(tmp_.path()),
                        pathString(tmp_.path() / "cfg"), false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    rt_ = *r;
  }
  // Runs even after a failed SetUp, so Stop has to accept null, and after tests that have stopped
  // the runtime themselves, so a second Stop has to do no harm.
  void TearDown() override { php::Stop(rt_); }

  // Declared before rt_ and therefore destroyed after it: the folder being served outlives the
  // fixture's hold on the runtime.
  test::TempDir tmp_;
  std::shared_ptr<php::Runtime> rt_;
};

TEST_F(FakeUpstream, ForwardsRequestsWithFilteredHeaders) {
  EXPECT_TRUE(rt_->Ready());
  EXPECT_EQ(rt_->Version, "PHP 9.9.9 (cli) (fake)");

  // The names are in mixed case on purpose. Filtering must not depend on it: "keep-alive" is
  // dropped just as "Connection" is, and "x-requested-with" arrives in its usual spelling.
  serve::HeaderMap visitor = {{"x-requested-with", "XMLHttpRequest"},
                              {"Connection", "close"},
                              {"TE", "trailers"},
                              {"Upgrade", "h2c"},
                              {"Host", "public.example"},
                              {"Content-Length", "999"},
                              {"keep-alive", "300"},
                              {"Accept", "text/html"}};
  auto r = rt_->Handle(Context::background(), "POST", "/echo/a%20b", "x=1&y", visitor, "name=ok");
  ASSERT_EQ(r.Status, 200) << r.Body;
  std::string body = r.Body;
  // The echoed header lines may end in CRLF. With the CRs gone, the checks below can use plain
  // newlines.
  std::erase(body, '\r');
  EXPECT_TRUE(hasPrefix(body, "POST /echo/a%20b?x=1&y\n")) << body;
  EXPECT_NE(body.find("X-Requested-With: XMLHttpRequest\n"), std::string::npos) << body;
  EXPECT_NE(body.find("Accept: text/html\n"), std::string::npos) << body;
  // Host has to be the address of the server that was picked, not the visitor's public name; which
  // server that is does not matter.
  EXPECT_TRUE(contains(addrs(*rt_), echoedHost(r))) << body;
  // "name=ok" is 7 bytes long. Passing on the visitor's 999 would leave the upstream waiting for
  // 992 bytes that never come.
  EXPECT_NE(body.find("Content-Length: 7\n"), std::string::npos) << body;
  // The visitor's hop-by-hop values must not arrive (the client may manage its own connection).
  for (std::string bad : {"Connection: close", "TE:", "Upgrade:", "public.example",
                          "Keep-Alive: 300", "Content-Length: 999", "X-Forwarded"}) {
    EXPECT_EQ(body.find(bad), std::string::npos) << bad << " reached the upstream:\n" << body;
  }
  // The blank line ends the echoed headers, so this also shows that the body arrived complete with
  // nothing after it.
  EXPECT_TRUE(body.ends_with("\n\nname=ok")) << body;

  // A request without a body gets no body headers it did not have (a form type, say).
  r = rt_->Handle(Context::background(), "POST", "/echo", "", {}, "");
  body = r.Body;
  std::erase(body, '\r');
  EXPECT_EQ(body.find("Content-Type"), std::string::npos) << body;
  EXPECT_EQ(body.find("Accept"), std::string::npos) << body;

  // An empty query adds no "?".
  r = get(*rt_, "/echo");
  // The CRs are still in this body, so both line ends are accepted. The line end right behind the
  // path is what rules out a stray "?".
  EXPECT_TRUE(hasPrefix(r.Body, "GET /echo\r\n") || hasPrefix(r.Body, "GET /echo\n")) << r.Body;
}

TEST_F(FakeUpstream, JoinsRepeatedAnswerHeaders) {
  auto r = get(*rt_, "/cookies");
  ASSERT_EQ(r.Status, 200);
  // Each name has a single entry in the map, so repeated headers are joined. Cookies are parted by
  // a newline because a cookie may itself hold a comma, as in an Expires date; for other headers a
  // comma and a space is the standard form.
  EXPECT_EQ(r.Headers["Set-Cookie"], "a=1; Path=/\nb=2; HttpOnly");
  EXPECT_EQ(r.Headers["Vary"], "Accept, Cookie");
  EXPECT_EQ(r.Headers["X-Custom-Name"], "v");
  // These two describe the transfer from server to proxy, not the answer, so they must not be
  // handed on.
  EXPECT_EQ(r.Headers.count("Content-Length"), 0u);
  EXPECT_EQ(r.Headers.count("Keep-Alive"), 0u);
  EXPECT_EQ(r.Body, "cookies\n");
}

TEST_F(FakeUpstream, AnswerSizeLimit) {
  // 5242880 is 5 x 1024 x 1024, the largest body let through. A single byte more turns the whole
  // answer into a refusal; the visitor never gets a shortened body.
  auto r = get(*rt_, "/size", "n=5242880");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body.size(), 5242880u);
  expectRefusal(get(*rt_, "/size", "n=5242881"), 502, "response exceeds tunnel limit");
}

// What PHP answers goes back to the visitor as it is, redirects included, except that the
// upstream's private address becomes the public one wherever a header names it.
TEST_F(FakeUpstream, RedirectsGoBackAndPrivateAddressesBecomePublic) {
  const php::PublicView view{"https", "pub.example:8443", "/demo"};
  const std::string self = addrs(*rt_).back();
  const std::string port = self.substr(self.rfind(':') + 1);
  const std::string pub = "https://pub.example:8443/demo";
  struct Case {
    std::string name, header, sent, want;
  } cases[] = {
      {"upstream URL", "Location", "http://" + self + "/login?x=1", pub + "/login?x=1"},
      {"as localhost", "Location", "http://localhost:" + port + "/a#f", pub + "/a#f"},
      {"scheme-relative", "Location", "//" + self + "/b", "//pub.example:8443/demo/b"},
      {"bare origin", "Location", "http://" + self, pub},
      {"relative stays", "Location", "../up/x", "../up/x"},
      {"root-relative stays", "Location", "/login", "/login"},
      {"other host stays", "Location", "http://example.com/login", "http://example.com/login"},
      {"other port stays", "Location", "http://127.0.0.1:1/x", "http://127.0.0.1:1/x"},
      {"content location", "Content-Location", "http://" + self + "/c", pub + "/c"},
      {"refresh", "Refresh", "5; url=http://" + self + "/r", "5; url=" + pub + "/r"},
      {"link", "Link", "<http://" + self + "/n>; rel=next", "<" + pub + "/n>; rel=next"},
      {"cookie domain of the upstream", "Set-Cookie", "sid=1; Domain=127.0.0.1; Path=/",
       "sid=1; Path=/"},
      {"cookie domain localhost", "Set-Cookie", "sid=1; path=/; domain=.localhost",
       "sid=1; path=/"},
      {"other cookie domain stays", "Set-Cookie", "a=1; Domain=example.com",
       "a=1; Domain=example.com"},
  };
  for (const auto& c : cases) {
    for (int code : {200, 302}) {
      std::string query = "code=" + std::to_string(code) + "&" + c.header + "=";
      for (unsigned char ch : c.sent) query += fmt::format("%{:02X}", ch);
      auto r = rt_->Handle(Context::background(), "POST", "/answer", query, {}, "x", view);
      EXPECT_EQ(r.Status, code) << c.name;
      EXPECT_EQ(r.Body, "answer\n") << c.name;
      EXPECT_EQ(r.Headers[c.header], c.want) << c.name;
    }
  }
  // Two cookies, one line each in the answer's form, each made public.
  auto r = rt_->Handle(Context::background(), "GET", "/answer",
                       "Set-Cookie=a%3D1%3B%20Domain%3D127.0.0.1&Set-Cookie=b%3D2", {}, "", view);
  EXPECT_EQ(r.Headers["Set-Cookie"], "a=1\nb=2");
  // Without a public address the private one is still never named: the path alone remains.
  for (auto [sent, want] :
       {std::pair{"http://" + self + "/login?x", std::string("/login?x")},
        std::pair{"http://" + self + "?q", std::string("/?q")},
        std::pair{std::string("http://example.com/"), std::string("http://example.com/")}}) {
    std::string query = "code=302&Location=";
    for (unsigned char ch : sent) query += fmt::format("%{:02X}", ch);
    EXPECT_EQ(
        rt_->Handle(Context::background(), "GET", "/answer", query, {}, "").Headers["Location"],
        want)
        << sent;
  }
  // A redirect to itself is the browser's to follow (or to stop).
  r = get(*rt_, "/loop");
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Headers["Location"], "/loop");
}

// HEAD is asked as GET (marked for the router), so that the answer announces the length GET sends.
TEST_F(FakeUpstream, HeadAnnouncesTheLengthOfTheGetBody) {
  auto got = get(*rt_, "/size", "n=416");
  auto head = rt_->Handle(Context::background(), "HEAD", "/size", "n=416", {}, "");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Headers["Content-Length"], "416");
  EXPECT_EQ(got.Headers.count("Content-Length"), 0u);
  head = rt_->Handle(Context::background(), "HEAD", "/echo", "", {}, "");
  EXPECT_EQ(head.Body, "");
  auto echoed = get(*rt_, "/echo", "", {{"X-Wendlo-Method", "HEAD"}});
  EXPECT_EQ(echoed.Body.find("X-Wendlo-Method"), std::string::npos)
      << "a visitor's own marker reached the upstream:\n"
      << echoed.Body;
  // A HEAD of an answer without a body announces none.
  head = rt_->Handle(Context::background(), "HEAD", "/answer", "code=304", {}, "");
  EXPECT_EQ(head.Status, 304);
  EXPECT_EQ(head.Headers.count("Content-Length"), 0u);
}

// The public view, and only the proxy's, reaches PHP in the forwarding headers.
TEST_F(FakeUpstream, ForwardingHeadersAreTheProxysOwn) {
  serve::HeaderMap visitor = {
      {"X-Forwarded-Host", "evil.example"}, {"X_Forwarded_Host", "evil.example"},
      {"x_wendlo_method", "guess"},         {"x-forwarded-proto", "https"},
      {"X-Forwarded-Prefix", "/admin"},     {"X-Forwarded-For", "10.0.0.1"},
      {"Forwarded", "host=evil.example"},   {"X-Real-IP", "10.0.0.1"},
      {"X-Wendlo-Probe", "guess"}};
  auto withView = rt_->Handle(Context::background(), "GET", "/echo", "", visitor, "",
                              php::PublicView{"http", "pub.example", "/demo"});
  auto without = rt_->Handle(Context::background(), "GET", "/echo", "", visitor, "");
  for (auto* r : {&withView, &without}) {
    std::string body = r->Body;
    std::erase(body, '\r');
    for (std::string bad : {"evil", "/admin", "10.0.0.1", "Forwarded:", "X-Real-Ip", "guess"}) {
      EXPECT_EQ(body.find(bad), std::string::npos) << bad << " reached the upstream:\n" << body;
    }
  }
  std::string body = withView.Body;
  std::erase(body, '\r');
  EXPECT_NE(body.find("X-Forwarded-Host: pub.example\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-Proto: http\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Wendlo-Prefix: /demo\n"), std::string::npos) << body;
  // The paths PHP is shown hold the prefix already; a forwarded prefix would be added twice.
  EXPECT_EQ(body.find("X-Forwarded-Prefix"), std::string::npos) << body;
}

TEST(PublicView, FromTheServiceURLAndTheSlug) {
  struct Case {
    std::string server, slug, scheme, host, prefix;
  } cases[] = {
      {"http://127.0.0.1:8080", "demo", "http", "127.0.0.1:8080", "/demo"},
      {"https://Wendlo.Example/", "blog", "https", "wendlo.example", "/blog"},
      {"https://wendlo.example:443/sites/", "a", "https", "wendlo.example", "/sites/a"},
      {"http://wendlo.example:80", "a", "http", "wendlo.example", "/a"},
      {"https://[::1]:8443", "a", "https", "[::1]:8443", "/a"},
      {"https://user@host.example:9000/x?y", "s", "https", "host.example:9000", "/x/s"},
      {"ftp://host", "a", "", "", ""},
      {"host.example", "a", "", "", ""},
      {"https://", "a", "", "", ""},
  };
  for (const auto& c : cases) {
    auto v = php::publicView(c.server, c.slug);
    EXPECT_EQ(v.scheme + "|" + v.host + "|" + v.prefix,
              c.host.empty() ? "||" : c.scheme + "|" + c.host + "|" + c.prefix)
        << c.server;
  }
}

TEST_F(FakeUpstream, RefusesRequestsThatCannotBeFormed) {
  // A space in the method, a line feed in the path and an escape with letters that are not hex
  // digits. The first two would break up the request line, the third is no valid URL; all are
  // answered with 400 before a server is asked.
  expectRefusal(rt_->Handle(Context::background(), "GE T", "/echo", "", {}, ""), 400,
                "bad request");
  expectRefusal(get(*rt_, "/echo\n"), 400, "bad request");
  expectRefusal(get(*rt_, "/bad%zzescape"), 400, "bad request");
}

TEST_F(FakeUpstream, Stop) {
  // The free functions take a null runtime as one that is not running: Handle refuses, Ready is
  // false and Stop simply returns.
  expectRefusal(php::Handle(nullptr, Context::background(), "GET", "/", "", {}, ""), 502,
                "php upstream not running");
  EXPECT_FALSE(php::Ready(nullptr));
  php::Stop(nullptr);

  EXPECT_FALSE(rt_->Stopped());
  // Ready and Stopped must be right as soon as Stop returns. The processes may need a moment
  // longer, so their end is polled for.
  rt_->Stop();
  EXPECT_FALSE(rt_->Ready());
  EXPECT_TRUE(rt_->Stopped());
  EXPECT_TRUE(test::eventually([&] { return allEnded(*rt_); }));
  expectRefusal(get(*rt_, "/echo"), 502, "php upstream not running");
}

TEST(Start, CancellingTheParentKillsTheServer) {
  test::TempDir tmp;
  auto [ctx, cancel] = Context::background().withCancel();
  auto rt = php::Start(ctx, test::childPath(), pathString(tmp.path()),
                       pathString(tmp.path() / "cfg"), false);
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  EXPECT_EQ(get(**rt, "/echo").Status, 200);
  // Unlike Stop, cancel may return before the runtime has reacted, so the end of the processes and
  // the loss of readiness are both waited for.
  cancel();
  EXPECT_TRUE(test::eventually([&] { return allEnded(**rt); }));
  EXPECT_TRUE(test::eventually([&] { return !(*rt)->Ready(); }));
  // Needs no waiting: once cancellation has made Ready false, the runtime must already count as
  // stopped, or supervision would go on to restart the server.
  EXPECT_TRUE((*rt)->Stopped());
  expectRefusal(get(**rt, "/echo"), 502, "php upstream not running");
}

// A server that dies is noticed at once, reported not ready and restarted on a new port, with a
// doubling pause between failed attempts; meanwhile its requests are refused as "not running".
TEST(Supervision, DeadServerIsRestartedWithBackoff) {
  test::TempDir tmp;
  test::LogCapture logs;
  test::ScopedEnv shape("WENDLO_PHP_SHAPE", "1x1");
  fs::path failFlag = tmp.path() / "fail";
  test::ScopedEnv failIf("TEST_CHILD_FAIL_IF", pathString(failFlag));
  php::Supervision sup{200ms, 800ms, 60s};
  auto started = php::Start(Context::background(), test::childPath(), pathString(tmp.path()),
                            pathString(tmp.path() / "cfg"), false, sup);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto rt = *started;
  const std::string firstAddr = rt->Addr();

  test::writeFile(failFlag, "");  // restarts fail until the flag goes
  rt->servers()[0].cmd->kill();
  ASSERT_TRUE(test::eventually([&] { return !rt->Ready(); }));
  EXPECT_FALSE(rt->Stopped());
  expectRefusal(get(*rt, "/echo"), 502, "php upstream not running");
  ASSERT_TRUE(test::eventually([&] { return logs.with("restart failed").size() >= 3; }, 20s));
  fs::remove(failFlag);
  ASSERT_TRUE(test::eventually([&] { return rt->Ready(); }, 20s));
  EXPECT_NE(rt->Addr(), firstAddr);
  EXPECT_EQ(get(*rt, "/echo").Status, 200);

  auto exited = logs.with("exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_TRUE(hasPrefix(exited[0], "php: upstream on " + firstAddr + " exited (")) << exited[0];
  EXPECT_TRUE(exited[0].ends_with("); restarting in 200ms")) << exited[0];
  auto failed = logs.with("restart failed");
  const char* waits[] = {"400ms", "800ms", "800ms"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        hasPrefix(failed[i], "php: upstream restart failed: php upstream did not start on "))
        << failed[i];
    EXPECT_TRUE(failed[i].ends_with(std::string("(retry in ") + waits[i] + ")")) << failed[i];
  }
  EXPECT_EQ(logs.with("restarted on"),
            std::vector<std::string>{"php: upstream restarted on " + rt->Addr()});
  EXPECT_EQ(logs.with("server ready"),
            (std::vector<std::string>{"php: 1 of 1 server ready", "php: 0 of 1 server ready",
                                      "php: 1 of 1 server ready"}));
  rt->Stop();
}

// The pause starts again from the beginning once a server has stayed up long enough. The pause
// grows through failed restarts, so nothing here depends on how fast the machine is.
TEST(Supervision, BackoffStartsAgainAfterHealth) {
  test::TempDir tmp;
  test::LogCapture logs;
  test::ScopedEnv shape("WENDLO_PHP_SHAPE", "1x1");
  fs::path failFlag = tmp.path() / "fail";
  test::ScopedEnv failIf("TEST_CHILD_FAIL_IF", pathString(failFlag));
  php::Supervision sup{100ms, 800ms, 1s};
  auto started = php::Start(Context::background(), test::childPath(), pathString(tmp.path()),
                            pathString(tmp.path() / "cfg"), false, sup);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto rt = *started;

  test::writeFile(failFlag, "");
  rt->servers()[0].cmd->kill();
  ASSERT_TRUE(test::eventually([&] { return logs.with("restart failed").size() >= 2; }, 20s));
  fs::remove(failFlag);
  ASSERT_TRUE(test::eventually([&] { return logs.with("restarted on").size() == 1; }, 20s));
  std::this_thread::sleep_for(1500ms);  // healthy for longer than 1 s
  rt->servers()[0].cmd->kill();
  ASSERT_TRUE(test::eventually([&] { return logs.with("exited").size() == 2; }, 20s));

  auto exited = logs.with("exited");
  EXPECT_TRUE(exited[0].ends_with("restarting in 100ms")) << exited[0];
  // Without the fresh start this would be the grown pause of 400 ms or more.
  EXPECT_TRUE(exited[1].ends_with("restarting in 100ms")) << exited[1];
  rt->Stop();
}

// The readiness answer is the HMAC-SHA256 of the nonce under the server's key (keys longer than
// a block are hashed first), which only a process given the key can compute.
TEST(Start, ProbeAnswerIsAnHMACOfTheNonce) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(php::probeAnswer("secret", nonce).value_or(""),
            "0527f6f800ba80074eb543ec162cc6987fc3ec1e141040331f08c491dbaff2c1");
  EXPECT_EQ(php::probeAnswer(std::string(70, 'k'), nonce).value_or(""),
            "15cb4b0476dfc8c6489842d3f7111ef9a00ff301439371f938f2ef02d67ff9bc");
  EXPECT_NE(php::probeAnswer("secret2", nonce).value_or(""),
            php::probeAnswer("secret", nonce).value_or(""));
}

// Another program on the port is never taken for our server: readiness needs our router's answer,
// and what can be made of the probe without the key (the nonce turned round, an HMAC under an
// empty key) is not it.
TEST(Start, AServerThatIsNotOursIsNotReady) {
  test::TempDir tmp;
  test::ScopedEnv impostor("TEST_CHILD_IMPOSTOR", "1");
  auto rt = php::Start(Context::background(), test::childPath(), pathString(tmp.path()),
                       pathString(tmp.path() / "cfg"), false);
  // Something answers on the port here, yet the start fails with the same message as for a server
  // that exits at once.
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(hasPrefix(rt.error().message(), "php upstream did not start on 127.0.0.1:"))
      << rt.error().message();
}

// ---- the pool of servers ----------------------------------------------------------------------

TEST(Shape, ParsedFromServersAndWorkers) {
  struct Case {
    std::string text;
    std::optional<php::Shape> want;
  } cases[] = {
      {"4x1", php::Shape{4, 1}}, {"1x4", php::Shape{1, 4}}, {"16x16", php::Shape{16, 16}},
      {"0x4", std::nullopt},     {"4x0", std::nullopt},     {"17x1", std::nullopt},
      {"4", std::nullopt},       {"4x", std::nullopt},      {"x1", std::nullopt},
      {"4X1", std::nullopt},     {" 4x1", std::nullopt},    {"-1x4", std::nullopt},
      {"4x1x1", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(php::parseShape(c.text), c.want) << quote(c.text);

  const php::Shape system = php::shapeForSystem();
  EXPECT_EQ(system.servers * system.workers, 4) << "four requests at a time on every system";
  {
    test::ScopedEnv forced("WENDLO_PHP_SHAPE", "3x2");
    EXPECT_EQ(php::shapeForSystem(), (php::Shape{3, 2}));
  }
  test::LogCapture logs;
  test::ScopedEnv invalid("WENDLO_PHP_SHAPE", "many");
  EXPECT_EQ(php::shapeForSystem(), system);
  EXPECT_EQ(logs.with("WENDLO_PHP_SHAPE").size(), 1u);
}

// Four single-worker servers, the shape used where PHP cannot fork workers.
class Pool : public ::testing::Test {
 protected:
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed start is
  // recorded with EXPECT and null is returned. The tests then end at their
  // ASSERT_TRUE(php::Ready(rt)), which is false for null.
  std::shared_ptr<php::Runtime> start(php::Supervision sup = {}) {
    auto r = php::Start(Context::background(), test::childPath(), pathString(tmp_.path()),
                        pathString(tmp_.path() / "cfg"), false, sup);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : nullptr;
  }
  // Answers every request of `n` with 200 and returns who answered each.
  std::vector<std::string> echoes(const php::Runtime& rt, int n) {
    // The requests go out one after another, so they add no load of their own: each ends before
    // the next is given a server.
    std::vector<std::string> hosts;
    for (int i = 0; i < n; ++i) {
      auto r = get(rt, "/echo");
      EXPECT_EQ(r.Status, 200) << r.Body;
      hosts.push_back(echoedHost(r));
    }
    return hosts;
  }

  test::ScopedEnv shape_{"WENDLO_PHP_SHAPE", "4x1"};
  test::TempDir tmp_;
  test::LogCapture logs_;
};

TEST_F(Pool, SpreadsRequestsAndSparesBusyServers) {
  auto rt = start();
  ASSERT_TRUE(php::Ready(rt));
  auto all = addrs(*rt);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 4u) << "one port each";
  EXPECT_EQ(rt->Addr(), all[0] + ", " + all[1] + ", " + all[2] + ", " + all[3]);
  EXPECT_EQ(logs_.with("servers ready"), std::vector<std::string>{"php: 4 of 4 servers ready"});

  // Twelve requests are three rounds over four servers. All are idle each time, so a choice that
  // settled ties by taking the first server would leave the others without any.
  auto hosts = echoes(*rt, 12);
  for (const auto& a : all) EXPECT_TRUE(contains(hosts, a)) << a << " was given no request";

  // Three requests held open, each on the least busy server, leave one server idle, and that one
  // answers everything else until they end.
  std::vector<std::jthread> held;
  // Given its full size before the threads start, so that each can write its own element without a
  // lock.
  std::vector<serve::Answer> heldAnswers(3);
  for (int i = 0; i < 3; ++i) {
    std::string seen = "seen-" + std::to_string(i);
    // i and seen are copied because the thread outlives this round of the loop; the rest is shared
    // by reference.
    held.emplace_back(
        [&, i, seen] { heldAnswers[i] = get(*rt, "/hold", "file=release&seen=" + seen); });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(tmp_.path() / seen); }));
  }
  hosts = echoes(*rt, 6);
  EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()).size(), 1u)
      << "requests went to a busy server";
  // The held requests are answered once this file appears.
  test::writeFile(tmp_.path() / "release", "");
  // Destroying a jthread joins it, so all three answers are written before they are read below.
  held.clear();
  for (const auto& r : heldAnswers) EXPECT_EQ(r.Body, "released\n");
}

// A server that dies is restarted on its own while the rest of the pool answers every request.
TEST_F(Pool, KilledServerIsRestartedWhileTheOthersServe) {
  fs::path failFlag = tmp_.path() / "fail";
  test::ScopedEnv failIf("TEST_CHILD_FAIL_IF", pathString(failFlag));
  auto rt = start(php::Supervision{100ms, 200ms, 60s});
  ASSERT_TRUE(php::Ready(rt));
  const auto before = addrs(*rt);
  // A copy from before the kill, so that it keeps the old address; servers()[1] will show the new
  // server later.
  auto victim = rt->servers()[1];

  test::writeFile(failFlag, "");  // its restarts fail until the flag goes
  victim.cmd->kill();
  // Until the death is noticed a request could still be given to this server, so the check on who
  // answers has to wait for it.
  ASSERT_TRUE(test::eventually([&] { return !rt->servers()[1].ready; }));
  // Two failures show that restarts are being tried over and over while the other three serve.
  ASSERT_TRUE(test::eventually([&] { return logs_.with("restart failed").size() >= 2; }));
  EXPECT_TRUE(rt->Ready());
  for (const auto& host : echoes(*rt, 8)) {
    EXPECT_NE(host, victim.addr) << "a request went to the dead server";
  }

  fs::remove(failFlag);
  ASSERT_TRUE(test::eventually([&] { return rt->servers()[1].ready; }));
  const auto after = addrs(*rt);
  EXPECT_NE(after[1], before[1]);
  // The new server takes the old one's place in the pool. Unchanged addresses for the others show
  // that they were not restarted along with it.
  EXPECT_TRUE(after[0] == before[0] && after[2] == before[2] && after[3] == before[3]);
  auto hosts = echoes(*rt, 8);
  EXPECT_TRUE(contains(hosts, after[1])) << "the new server takes requests";
  EXPECT_EQ(logs_.with("exited").size(), 1u);
  EXPECT_EQ(logs_.with("servers ready"),
            (std::vector<std::string>{"php: 4 of 4 servers ready", "php: 3 of 4 servers ready",
                                      "php: 4 of 4 servers ready"}));
  rt->Stop();
  EXPECT_TRUE(test::eventually([&] { return allEnded(*rt); }));
}

// A server that never proves itself ours is left out: the pool starts with the others, and it is
// given no request while it waits for its restart.
TEST_F(Pool, ServerThatNeverBecomesReadyTakesNoRequests) {
  // One child claims this file and plays the impostor; the others then find it taken. Which one is
  // first is not fixed, so the test asks which servers are ready instead of naming an index.
  test::ScopedEnv impostor("TEST_CHILD_IMPOSTOR_ONCE", pathString(tmp_.path() / "claimed"));
  // A first pause of 60 s puts the restart beyond the end of the test, so the number of ready
  // servers stays at three.
  auto rt = start(php::Supervision{60s, 60s, 60s});
  ASSERT_TRUE(php::Ready(rt));
  auto servers = rt->servers();
  std::vector<std::string> ready;
  for (const auto& s : servers) {
    if (s.ready) ready.push_back(s.addr);
  }
  ASSERT_EQ(ready.size(), 3u);
  // Addr leaves out a server that is not ready and keeps the pool order for the rest.
  EXPECT_EQ(rt->Addr(), ready[0] + ", " + ready[1] + ", " + ready[2]);
  EXPECT_EQ(logs_.with("did not start").size(), 1u);
  EXPECT_EQ(logs_.with("servers ready"), std::vector<std::string>{"php: 3 of 4 servers ready"});
  for (const auto& host : echoes(*rt, 12)) EXPECT_TRUE(contains(ready, host)) << host;
}

// ---- the real PHP ---------------------------------------------------------------------------

namespace {

const char* indexPHP = R"php(<?php
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
switch ($path) {
case '/form':
    echo 'method=' . $_SERVER['REQUEST_METHOD'] . "\n";
    echo 'length=' . ($_SERVER['CONTENT_LENGTH'] ?? '') . "\n";
    echo 'name=' . ($_POST['name'] ?? '') . "\n";
    break;
case '/cookies':
    setcookie('a', '1');
    setcookie('b', '2');
    header('Vary: Accept', false);
    header('Vary: Cookie', false);
    echo "cookies\n";
    break;
case '/go':
    header('Location: /login', true, 302);
    break;
case '/away':
    header('Location: http://example.com/elsewhere', true, 302);
    break;
case '/login':
    echo "login page\n";
    break;
case '/signin':
    setcookie('sid', 'abc123');
    header('Location: /account', true, 302);
    break;
case '/account':
    echo 'account of ' . ($_COOKIE['sid'] ?? 'nobody') . "\n";
    break;
case '/headers':
    echo 'content-type=' . var_export($_SERVER['CONTENT_TYPE'] ?? null, true) . "\n";
    break;
case '/big':
    echo str_repeat('x', (int)$_GET['n']);
    break;
default:
    echo 'script=' . $_SERVER['SCRIPT_NAME'] . "\n";
    echo 'self=' . $_SERVER['PHP_SELF'] . "\n";
    echo 'info=' . ($_SERVER['PATH_INFO'] ?? '-') . "\n";
    echo 'ext=' . var_export(getenv('WENDLO_EXT_BLOCK'), true) . "\n";
    echo 'workers=' . var_export(getenv('PHP_CLI_SERVER_WORKERS'), true) . "\n";
}
)php";

// Prints what a script learns of its request.
const char* showPHP = R"php(<?php
foreach (['REQUEST_METHOD', 'HTTP_HOST', 'SERVER_NAME', 'SERVER_PORT', 'HTTPS', 'REQUEST_SCHEME',
          'REQUEST_URI', 'SCRIPT_NAME', 'PHP_SELF', 'PATH_INFO', 'SCRIPT_FILENAME',
          'HTTP_X_FORWARDED_HOST', 'HTTP_X_FORWARDED_PROTO', 'HTTP_X_FORWARDED_PREFIX',
          'HTTP_X_WENDLO_METHOD', 'HTTP_X_WENDLO_PREFIX'] as $k) {
    echo $k, '=', $_SERVER[$k] ?? '-', "\n";
}
if (isset($_GET['go'])) {
    header('Location: ' . $_SERVER['REQUEST_SCHEME'] . '://' . $_SERVER['HTTP_HOST'] . dirname($_SERVER['SCRIPT_NAME']) . '/page.php');
}
)php";

// Each test runs in both shapes of the pool: one server with four workers, and four servers.
class RealPHP : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    auto found = platform::lookPath("php");
    if (found) bin_ = *found;
  }
  void SetUp() override {
    if (bin_.empty()) {
      // Under Wine the Linux PHP can be started (as Z:\usr\bin\php8.2), but Wine hands it to a
      // detached Unix process: no process handle, so no job object, no wait, no exit status and
      // no kill, and it reads none of the Windows paths it is given.
      GTEST_SKIP() << "no php on the search path of this system"
                   << (test::underWine() ? " (a Linux PHP started through Wine cannot be "
                                           "contained, waited for or killed)"
                                         : "");
    }
    shape_.emplace("WENDLO_PHP_SHAPE", GetParam());
    root_ = tmp_.path() / "site";
    test::writeFile(root_ / "index.php", indexPHP);
    test::writeFile(root_ / "page.php", "<?php echo 'page ', 1 + 1, \"\\n\";");
    test::writeFile(root_ / ".git" / "config", "[core]\n");
    test::writeFile(root_ / "sub" / ".env", "SECRET=1\n");
    test::writeFile(root_ / "backup.sql", "dump\n");
    test::writeFile(root_ / "img" / "my photo.jpg", "jpeg\n");
    test::writeFile(root_ / "show.php", showPHP);
    test::writeFile(root_ / "tpl.phtml", showPHP);
    test::writeFile(root_ / "docs" / "index.html", "docs\n");
    test::writeFile(root_ / "data" / ".htaccess",
                    "<IfModule mod_authz_core.c>\n  Require all "
                    "denied\n</IfModule>\n");
    test::writeFile(root_ / "data" / "pages" / "start.txt", "raw page\n");
    test::writeFile(root_ / "plugin" / ".htaccess",
                    "Order Deny,Allow\nDeny from all\n<FilesMatch \"^(form\\.js|a\\.css)$\">\n"
                    "  Allow from all\n</FilesMatch>\n");
    test::writeFile(root_ / "plugin" / "form.js", "var f;\n");
    test::writeFile(root_ / "plugin" / "readme.txt", "plugin readme\n");
    test::writeFile(root_ / "wp-config.php.bak", "define('DB_PASSWORD', 'x');\n");
    test::writeFile(root_ / ".env.local", "SECRET=1\n");
    test::writeFile(tmp_.path() / "outside" / "secret.txt", "outside\n");
    std::error_code ec;
    fs::create_directory_symlink(tmp_.path() / "outside", root_ / "link", ec);
    haveLink_ = !ec;
  }
  std::shared_ptr<php::Runtime> start(const fs::path& root, bool extended,
                                      const Context& ctx = Context::background()) {
    auto r = php::Start(ctx, bin_, pathString(root), pathString(tmp_.path() / "cfg"), extended);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : nullptr;
  }

  static inline std::string bin_;
  std::optional<test::ScopedEnv> shape_;
  test::TempDir tmp_;
  fs::path root_;
  bool haveLink_ = false;
};

}  // namespace

TEST_P(RealPHP, ServesPagesFormsAndTheFrontController) {
  // The program's own environment must not turn extended blocking on behind the setting's back,
  // nor change how many workers a server forks.
  test::ScopedEnv inherited("WENDLO_EXT_BLOCK", "1");
  test::ScopedEnv workers("PHP_CLI_SERVER_WORKERS", "7");
  auto rt = start(root_, false);
  ASSERT_TRUE(php::Ready(rt));
  EXPECT_TRUE(hasPrefix(rt->Version, "PHP ")) << rt->Version;

  auto r = get(*rt, "/page.php");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "page 2\n");

  r = rt->Handle(Context::background(), "POST", "/form", "",
                 {{"content-type", "application/x-www-form-urlencoded"}}, "name=Ada+L");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "method=POST\nlength=10\nname=Ada L\n");

  // A visitor cannot use the router as a source of probe answers: the header never reaches it.
  r = rt->Handle(Context::background(), "GET", "/about", "",
                 {{"x-wendlo-probe", "0123456789abcdef0123456789abcdef"}}, "");
  EXPECT_EQ(r.Status, 200);

  r = get(*rt, "/about", "x=1");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "script=/index.php\nself=/index.php\ninfo=-\next=false\nworkers=" +
                        std::string(GetParam() == "1x4" ? "'4'" : "false") + "\n");

  r = get(*rt, "/cookies");
  EXPECT_EQ(r.Headers["Set-Cookie"], "a=1\nb=2");
  EXPECT_EQ(r.Headers["Vary"], "Accept, Cookie");
  EXPECT_EQ(r.Headers.count("Content-Length"), 0u);

  r = get(*rt, "/img/my%20photo.jpg");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "jpeg\n");

  // Redirects are the browser's to follow, so that it shows the page under its own URL.
  r = rt->Handle(Context::background(), "POST", "/go", "", {}, "name=x");
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Headers["Location"], "/login");
  // Signing in: the redirect that sets the session cookie goes back to the browser with it.
  r = rt->Handle(Context::background(), "POST", "/signin", "", {}, "user=ada");
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Headers["Location"], "/account");
  EXPECT_EQ(r.Headers["Set-Cookie"], "sid=abc123");
  r = get(*rt, "/account", "", {{"Cookie", "sid=abc123"}});
  EXPECT_EQ(r.Body, "account of abc123\n");

  // Nothing is added to a request without a body, and the server's "Host" stays behind.
  for (std::string method : {"POST", "GET"}) {
    r = rt->Handle(Context::background(), method, "/headers", "", {}, "");
    EXPECT_EQ(r.Body, "content-type=NULL\n") << method;
    EXPECT_EQ(r.Headers.count("Host"), 0u) << method;
  }

  r = get(*rt, "/away");
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Headers["Location"], "http://example.com/elsewhere");

  r = get(*rt, "/big", "n=5242880");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body.size(), 5242880u);
  expectRefusal(get(*rt, "/big", "n=5242881"), 502, "response exceeds tunnel limit");
}

TEST_P(RealPHP, RouterRefusesSensitivePaths) {
  fs::path plain = tmp_.path() / "plain";  // no index.php: unknown paths get the server's 404
  fs::copy(root_, plain, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(plain / "index.php");
  auto normal = start(root_, false);
  auto extended = start(plain, true);
  ASSERT_TRUE(php::Ready(normal) && php::Ready(extended));

  struct Case {
    std::string path;
    int normal, extended;
  } cases[] = {
      {"/.git/config", 403, 403},
      {"/sub/.env", 403, 403},
      {"/%2Egit/config", 403, 403},
      {"/SUB/.ENV", 403, 403},
      {"/backup.sql", 200, 403},
      {"/about", 200, 404},
      // Copies of blocked files, and what the folders' own rules deny or let out.
      {"/wp-config.php.bak", 403, 403},
      {"/.env.local", 403, 403},
      {"/data/pages/start.txt", 403, 403},
      {"/plugin/readme.txt", 403, 403},
      {"/plugin/form.js", 200, 200},
  };
  for (const auto& c : cases) {
    auto r = get(*normal, c.path);
    EXPECT_EQ(r.Status, c.normal) << c.path;
    if (r.Status == 403) {
      EXPECT_EQ(r.Body, "forbidden\n") << c.path;
      EXPECT_EQ(r.By, serve::Responder::Refused) << c.path;
    } else {
      EXPECT_EQ(r.By, serve::Responder::PHP) << c.path;
    }
    EXPECT_EQ(get(*extended, c.path).Status, c.extended) << c.path;
  }
  if (haveLink_) {
    auto r = get(*normal, "/link/secret.txt");
    EXPECT_EQ(r.Status, 403) << r.Body;
    EXPECT_EQ(r.Body, "forbidden\n");
  }
}

// Stop and a cancelled context are the two ways to end a runtime. Either must take the forked
// workers down along with the server, and either leaves the same refusal for later requests.
TEST_P(RealPHP, NoProcessOutlivesStopOrCancel) {
  auto rt = start(root_, false);
  ASSERT_TRUE(php::Ready(rt));
  // Let the servers fork their workers before they are stopped.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(get(*rt, "/page.php").Status, 200);
  rt->Stop();
  EXPECT_FALSE(rt->Ready());
  EXPECT_TRUE(test::eventually([&] { return allEnded(*rt); }))
      << "a PHP process (a forked worker?) survived Stop";
  expectRefusal(get(*rt, "/page.php"), 502, "php upstream not running");

  auto [ctx, cancel] = Context::background().withCancel();
  auto second = start(root_, false, ctx);
  ASSERT_TRUE(php::Ready(second));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(get(*second, "/page.php").Status, 200);
  cancel();
  EXPECT_TRUE(test::eventually([&] { return allEnded(*second); }))
      << "a PHP process survived cancellation";
  EXPECT_TRUE(test::eventually([&] { return !second->Ready(); }));
  expectRefusal(get(*second, "/page.php"), 502, "php upstream not running");
}

TEST_P(RealPHP, KilledFromOutsideAndRestarted) {
  test::LogCapture logs;
  auto rt = start(root_, false);
  ASSERT_TRUE(php::Ready(rt));
  EXPECT_EQ(get(*rt, "/page.php").Status, 200);
  const auto first = rt->servers()[0];
  first.cmd->kill();
  ASSERT_TRUE(test::eventually([&] { return !first.cmd->unitRunning(); }));
  ASSERT_TRUE(test::eventually(
      [&] {
        auto now = rt->servers()[0];
        return now.ready && now.addr != first.addr;
      },
      20s))
      << "the server was not restarted";
  for (int i = 0; i < 8; ++i) {
    auto r = get(*rt, "/page.php");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "page 2\n");
  }
  EXPECT_EQ(logs.with("exited").size(), 1u);
  EXPECT_EQ(logs.with("restarted on " + rt->servers()[0].addr).size(), 1u);
}

// A script reached under any name other than a script name must run or be refused, never be sent
// as text; files the server would answer for a longer path, or as a folder's index, pass the same
// checks as a direct request.
TEST_P(RealPHP, ScriptsAreNeverSentAsText) {
  fs::path site = tmp_.path() / "links";  // no index.php: unknown paths reach the server itself
  const std::string secret = "db-password-4711";
  const std::string script = "<?php $pw = '" + secret + "'; echo \"ran \", basename(__FILE__);\n";
  test::writeFile(site / "form.php", script);
  test::writeFile(site / "app" / "db.php", script);
  test::writeFile(site / "app" / "readme.txt", "app readme\n");
  test::writeFile(site / "tpl.phtml", script);
  test::writeFile(site / "sub" / "index.html", "sub index\n");
  test::writeFile(site / "plain.txt", "plain\n");
  std::error_code ec;
  auto link = [&](const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    if (!ec) fs::create_symlink(target, at, ec);
  };
  link("form.php", site / "notes.txt");
  link("../form.php", site / "sub" / "notes.txt");
  link("app", site / "scripts");  // a link to a folder holding scripts
  link("form.php", site / "chain2.txt");
  link("chain2.txt", site / "chain1.txt");
  link("../app/db.php", site / "only" / "index.html");
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();

  auto rt = start(site, false);
  ASSERT_TRUE(php::Ready(rt));
  struct Case {
    std::string path;
    int status;
    std::string body;  // the start of the expected body
  } cases[] = {
      {"/form.php", 200, "ran form.php"},
      {"/notes.txt", 403, "forbidden"},
      {"/sub/notes.txt", 403, "forbidden"},
      {"/scripts/db.php", 200, "ran db.php"},
      {"/scripts/readme.txt", 200, "app readme"},
      {"/chain1.txt", 403, "forbidden"},
      {"/only/", 403, "forbidden"},
      {"/only", 403, "forbidden"},
      {"/tpl.phtml", 200, "ran tpl.phtml"},
      {"/notes.txt/more", 403, "forbidden"},
      {"/form.php/more", 200, "ran form.php"},
      {"/tpl.phtml/more", 200, "ran tpl.phtml"},
      {"/plain.txt/more", 404, "not found"},
      {"/sub/missing", 404, "not found"},
      {"/sub/", 200, "sub index"},
      {"/a/../notes.txt", 403, "forbidden"},
      {"/%6Eotes.txt", 403, "forbidden"},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "HEAD", "POST"}) {
      auto r = rt->Handle(Context::background(), method, c.path, "", {}, "");
      // A folder named without its "/" is first sent to the name with it.
      const bool redirected = c.path == "/only" && method != "POST";
      EXPECT_EQ(r.Status, redirected ? 301 : c.status) << method << " " << c.path << "\n" << r.Body;
      EXPECT_EQ(r.Body.find(secret), std::string::npos) << method << " " << c.path << " leaked";
      if (method != "HEAD" && !redirected) {
        EXPECT_TRUE(hasPrefix(r.Body, c.body)) << method << " " << c.path << "\n" << r.Body;
      }
    }
  }
}

// Scripts see the address the visitor used, whichever road runs them: the server's own, path
// info, a script the router runs, the front controller.
TEST_P(RealPHP, ScriptsSeeThePublicAddress) {
  auto rt = start(root_, false);
  ASSERT_TRUE(php::Ready(rt));
  const php::PublicView view{"https", "pub.example:8443", "/demo"};
  const serve::HeaderMap forged = {{"X-Forwarded-Host", "evil.example"},
                                   {"X_Forwarded_Host", "evil.example"},
                                   {"X-Forwarded_Prefix", "/evil"},
                                   {"X-Forwarded-Proto", "http"},
                                   {"Host", "evil.example"}};
  struct Case {
    std::string path, query, uri, script, self, info, file;
  } cases[] = {
      {"/show.php", "a=1", "/demo/show.php?a=1", "/demo/show.php", "/demo/show.php", "-",
       "/show.php"},
      {"/show.php/x/y", "", "/demo/show.php/x/y", "/demo/show.php", "/demo/show.php/x/y", "/x/y",
       "/show.php"},
      {"/tpl.phtml/more", "", "/demo/tpl.phtml/more", "/demo/tpl.phtml", "/demo/tpl.phtml/more",
       "/more", "/tpl.phtml"},
  };
  const std::string site = pathString(fs::canonical(root_));
  for (const auto& c : cases) {
    auto r = rt->Handle(Context::background(), "GET", c.path, c.query, forged, "", view);
    ASSERT_EQ(r.Status, 200) << c.path << "\n" << r.Body;
    std::string want =
        "REQUEST_METHOD=GET\nHTTP_HOST=pub.example:8443\nSERVER_NAME=pub.example\n"
        "SERVER_PORT=8443\nHTTPS=on\nREQUEST_SCHEME=https\nREQUEST_URI=" +
        c.uri + "\nSCRIPT_NAME=" + c.script + "\nPHP_SELF=" + c.self + "\nPATH_INFO=" + c.info +
        "\n";
    EXPECT_TRUE(hasPrefix(r.Body, want)) << c.path << "\n" << r.Body;
    // Files are still found in the folder itself.
    EXPECT_NE(r.Body.find("SCRIPT_FILENAME=" + site + c.file + "\n"), std::string::npos) << r.Body;
    EXPECT_TRUE(r.Body.find("evil") == std::string::npos) << r.Body;
    EXPECT_NE(
        r.Body.find("HTTP_X_FORWARDED_HOST=pub.example:8443\nHTTP_X_FORWARDED_PROTO=https\n"
                    "HTTP_X_FORWARDED_PREFIX=-\nHTTP_X_WENDLO_METHOD=-\nHTTP_X_WENDLO_PREFIX=-\n"),
        std::string::npos)
        << r.Body;
  }
  // The front controller, for a path that names no file and no script.
  auto r = rt->Handle(Context::background(), "GET", "/about", "", forged, "", view);
  EXPECT_EQ(r.Body, "script=/demo/index.php\nself=/demo/index.php\ninfo=-\next=false\nworkers=" +
                        std::string(GetParam() == "1x4" ? "'4'" : "false") + "\n");
  // Plain http on the scheme's port.
  r = rt->Handle(Context::background(), "GET", "/show.php", "", {}, "",
                 php::PublicView{"http", "site.example", ""});
  EXPECT_TRUE(hasPrefix(r.Body,
                        "REQUEST_METHOD=GET\nHTTP_HOST=site.example\nSERVER_NAME=site."
                        "example\nSERVER_PORT=80\nHTTPS=-\nREQUEST_SCHEME=http\n"
                        "REQUEST_URI=/show.php\n"))
      << r.Body;

  // HEAD: the script is told HEAD, the answer announces the length GET sends.
  auto got = rt->Handle(Context::background(), "GET", "/show.php", "", {}, "", view);
  auto head = rt->Handle(Context::background(), "HEAD", "/show.php", "", {}, "", view);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Headers["Content-Length"],
            std::to_string(got.Body.size() + 1));  // "HEAD" vs "GET"

  // A redirect built from the request names the public address, and comes back as it is.
  r = rt->Handle(Context::background(), "GET", "/show.php", "go=1", {}, "", view);
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Headers["Location"], "https://pub.example:8443/demo/page.php");
}

// A leading part of the path that is a script runs that script, also where a front controller
// would take unknown paths; a folder without its "/" is sent to the name with it.
TEST_P(RealPHP, PathInfoAndFolderRedirects) {
  auto rt = start(root_, false);
  ASSERT_TRUE(php::Ready(rt));
  struct Case {
    std::string method, path, query;
    int status;
    std::string start, location;
  } cases[] = {
      {"GET", "/page.php/extra", "", 200, "page 2", ""},
      {"POST", "/show.php/wp-json/wp/v2", "", 200, "REQUEST_METHOD=POST", ""},
      {"GET", "/show.php/.env", "", 403, "forbidden", ""},
      {"GET", "/docs", "", 301, "moved permanently", "docs/"},
      {"HEAD", "/docs", "a=1&b", 301, "", "docs/?a=1&b"},
      {"GET", "/img", "", 301, "moved permanently", "img/"},
      {"GET", "/missing/more", "", 200, "script=/index.php", ""},
  };
  for (const auto& c : cases) {
    auto r = rt->Handle(Context::background(), c.method, c.path, c.query, {}, "");
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path << "\n" << r.Body;
    EXPECT_TRUE(hasPrefix(r.Body, c.start)) << c.method << " " << c.path << "\n" << r.Body;
    EXPECT_EQ(r.Headers["Location"], c.location) << c.method << " " << c.path;
  }
  auto r = get(*rt, "/show.php/a/b");
  EXPECT_NE(r.Body.find("SCRIPT_NAME=/show.php\nPHP_SELF=/show.php/a/b\nPATH_INFO=/a/b\n"),
            std::string::npos)
      << r.Body;
  // A form posted to the bare folder name keeps its body: it is not redirected.
  r = rt->Handle(Context::background(), "POST", "/docs", "", {}, "x=1");
  EXPECT_NE(r.Status, 301);
}

// The text goes into WENDLO_PHP_SHAPE as it is. ServesPagesFormsAndTheFrontController compares it
// with "1x4" to know the worker count, so a further shape such as "2x2" would need its own
// expected value there.
INSTANTIATE_TEST_SUITE_P(Shapes, RealPHP, ::testing::Values("1x4", "4x1"));
