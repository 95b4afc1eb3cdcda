/*
 * Tests the service in process: requests are built by hand and passed to DevService::handle, with
 * no sockets between. The fixture captures the outbox, from which a sign-in code is read, and pair
 * and online use it to get a device token and a project that visitors can reach. Relay tests then
 * play both sides, with a visitor's call blocking on a second thread while the test's own thread
 * polls and responds. Since make replaces the service, tests that need other options call it
 * before they sign in. The remaining tests cover log lines, plain downloads and release manifests.
 */
#include "devservice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "test_support/log_capture.hpp"
#include "test_support/tempdir.hpp"
#include "test_support/wait.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

using namespace wendlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Builds a request as the server would hand it over, with a fixed loopback peer. `peerClosed` is
// left unset; the one test that needs it sets it itself.
httpd::Request makeRequest(std::string method, std::string target, std::string body = {},
                           httpd::HeaderList headers = {}) {
  httpd::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.remoteAddr = "127.0.0.1:1";
  return r;
}

// A body that isn't JSON is reported as a failure but gives a null value, so the calling test
// carries on to its own checks.
json::Value parseBody(const httpd::Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

using test::eventually;
using test::TempDir;

// Holds one service and the outbox lines it sent. Each test starts with default options and may
// call make again for others.
class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  // Replaces the service, the old one being destroyed before the new one is built. `outbox_` isn't
  // cleared, so lines from an earlier service stay in it; lastCode copes by searching from the
  // newest.
  void make(devservice::Options opts) {
    svc_.reset();
    // A callback supplied by the test is kept. Otherwise lines are collected under the lock, as
    // lastCode reads them under the same lock.
    if (!opts.outbox) {
      opts.outbox = [this](std::string_view line) {
        std::lock_guard l(mu_);
        outbox_.emplace_back(line);
      };
    }
    // Keeps ordinary requests out of the log, which lets tests count the lines that are written
    // regardless, such as refusals of large uploads.
    opts.quiet = true;
    svc_ = std::make_unique<devservice::DevService>(opts);
  }

  // Sends one request and waits for its response, so a visitor's call blocks until it is answered
  // or refused. An empty token adds no Authorization header, which is how visitors and
  // unauthenticated calls are made.
  httpd::Response call(std::string method, std::string target, std::string body = {},
                       std::string token = {}, httpd::HeaderList headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return svc_->handle(
        makeRequest(std::move(method), std::move(target), std::move(body), std::move(headers)));
  }

  // Finds the newest valid code for an address, searching backwards because a second pairing
  // leaves the older code in the list. The address must match the outbox text exactly, including
  // case. Returns an empty string if there is none.
  std::string lastCode(const std::string& email) {
    std::lock_guard l(mu_);
    const std::string prefix = "code for " + email + ": ";
    for (auto it = outbox_.rbegin(); it != outbox_.rend(); ++it) {
      if (!it->starts_with(prefix)) continue;
      const std::string code = it->substr(prefix.size());
      const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
      // A line with anything but six digits after the prefix is passed over, so a changed code
      // format shows up as a missing code.
      if (code.size() == 6 && std::all_of(code.begin(), code.end(), digit)) return code;
    }
    return {};
  }

  // Signs in the way a device does: asks for a code, reads it from the outbox and exchanges it for
  // a token. Each call yields a new device token, even for the same address.
  std::string pair(const std::string& email) {
    auto r = call("POST", "/api/auth/otp",
                  json::encode(json::Value{{"email", email}, {"client", "wendlod"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto code = lastCode(email);
    r = call("POST", "/api/auth/verify",
             json::encode(json::Value{
                 {"email", email}, {"code", code}, {"kind", "device"}, {"label", "pc"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return parseBody(r).value("token", "");
  }

  // A paired device with project `slug`, seen by the service.
  std::string online(const std::string& email, const std::string& slug) {
    std::string token = pair(email);
    auto r = call("POST", "/api/projects", projectBody(slug), token);
    EXPECT_EQ(r.status, 200) << r.body;
    // Registering a project isn't enough for visitors: until the device has been seen, they get
    // 502. The heartbeat counts as being seen without taking any request from the queue, as a poll
    // would.
    r = call("POST", "/api/tunnel/heartbeat", "{\"projects\":[\"" + slug + "\"]}", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return token;
  }

  // Written by hand so that field order and spacing are fixed; ProjectsRegisterAndPatch compares
  // the reply with the same text. The four backslashes are two in the JSON and one in the decoded
  // path.
  static std::string projectBody(const std::string& slug) {
    return "{\"slug\":\"" + slug +
           "\",\"root_path\":\"C:\\\\site\",\"cache_mode\":\"live\",\"watch_changes\":true,"
           "\"serve_offline\":false,\"sensitive_scan\":true,\"php_enabled\":false}";
  }

  // Builds the device's answer to the request `id`. The body travels as base64, so it may hold any
  // bytes.
  std::string respondBody(const std::string& id, int status, json::Value headers,
                          std::string_view body) {
    return json::encode(json::Value{
        {"id", id}, {"status", status}, {"headers", headers}, {"body_b64", base64::encode(body)}});
  }

  // Guards `outbox_`, which the service's callback fills and lastCode reads.
  std::mutex mu_;
  std::vector<std::string> outbox_;
  // Declared last and so destroyed first, while the outbox and mutex that its callback uses still
  // exist.
  std::unique_ptr<devservice::DevService> svc_;
};

}  // namespace

// Follows one code through its life: a wrong guess, a successful use and a refused second use.
TEST_F(DevServiceTest, SignInRoundTrip) {
  TempDir tmp;
  fs::path dir = tmp.path();
  devservice::Options opts;
  // The file is set besides the fixture's callback, and both must receive the same line.
  opts.outboxPath = (dir / "outbox.txt").string();
  make(opts);

  auto r = call("POST", "/api/auth/otp", R"({"email":"a@b.c","client":"wendlod"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string code = lastCode("a@b.c");
  ASSERT_EQ(code.size(), 6u);
  std::ifstream f(dir / "outbox.txt");
  std::string fileLine;
  std::getline(f, fileLine);
  EXPECT_EQ(fileLine, "code for a@b.c: " + code);

  // Picks a code sure to be wrong: "000000", unless that is the real one, then "000001".
  std::string wrong = code == "000000" ? "000001" : "000000";
  r = call("POST", "/api/auth/verify",
           R"({"email":"a@b.c","code":")" + wrong + R"(","kind":"device","label":"pc"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(r.body.empty());

  // The earlier wrong guess must not have used up the code. The address is also given in capitals,
  // so accounts match regardless of case, while the reply repeats the spelling sent here.
  r = call("POST", "/api/auth/verify",
           R"({"email":"A@B.C","code":")" + code + R"(","kind":"device","label":"pc"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parseBody(r);
  std::string token = v.value("token", "");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(v["user"].value("email", ""), "A@B.C");
  std::string userId = v["user"].value("id", "");
  EXPECT_FALSE(userId.empty());

  // Single use.
  r = call("POST", "/api/auth/verify",
           R"({"email":"a@b.c","code":")" + code + R"(","kind":"device","label":"pc"})");
  EXPECT_EQ(r.status, 401);

  // The token works; a second pairing of the same account gets another token, same user.
  EXPECT_EQ(call("POST", "/api/tunnel/heartbeat", R"({"projects":["x"]})", token).status, 200);
  std::string token2 = pair("a@b.c");
  EXPECT_NE(token2, token);
}

TEST_F(DevServiceTest, CodesExpire) {
  devservice::Options opts;
  // With no lifetime at all the code is already too old when verify is called, so the test needs
  // no waiting.
  opts.codeLifetime = 0ms;
  make(opts);
  ASSERT_EQ(call("POST", "/api/auth/otp", R"({"email":"a@b.c","client":"wendlod"})").status, 200);
  auto r = call("POST", "/api/auth/verify",
                R"({"email":"a@b.c","code":")" + lastCode("a@b.c") + R"(","kind":"device"})");
  EXPECT_EQ(r.status, 401);
}

// Every device call is tried without a token, with an unknown one, and with a real token under the
// wrong scheme. All must give 401.
TEST_F(DevServiceTest, DeviceCallsNeedAKnownToken) {
  std::string token = online("a@b.c", "site");
  struct Case {
    std::string method, target, body;
  };
  // The requests are otherwise well formed and name a project that exists, so the token is the
  // only reason left to refuse them. The unknown path is included because it too must give 401
  // rather than reveal that it doesn't exist.
  std::vector<Case> cases = {
      {"GET", "/api/tunnel/poll", ""},
      {"POST", "/api/tunnel/respond", R"({"id":"x","status":200,"headers":{},"body_b64":""})"},
      {"POST", "/api/tunnel/heartbeat", R"({"projects":["site"]})"},
      {"POST", "/api/tunnel/invalidate", R"({"paths":["/a"],"slug":"site"})"},
      {"POST", "/api/projects", projectBody("site")},
      {"PATCH", "/api/projects/site", R"({"cache_mode":"high"})"},
      {"GET", "/api/unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(call(c.method, c.target, c.body).status, 401);
    EXPECT_EQ(call(c.method, c.target, c.body, "not-a-token").status, 401);
    EXPECT_EQ(call(c.method, c.target, c.body, {}, {{"Authorization", "Basic " + token}}).status,
              401);
  }
  // With a valid token the same unknown path gives 404, and a known path with the wrong method
  // 405, so the token is checked before the route.
  EXPECT_EQ(call("GET", "/api/unknown", "", token).status, 404);
  EXPECT_EQ(call("DELETE", "/api/projects", "", token).status, 405);
}

TEST_F(DevServiceTest, BadInputGets4xx) {
  std::string token = online("a@b.c", "site");
  struct Case {
    std::string method, target, body;
    int status;
  };
  // The cases go beyond wrong types. A line feed in an address could add a line to the outbox, and
  // the slug "api" would clash with the service's own paths, because a slug is the first part of a
  // visitor's path. The last two bodies are one byte over their limits.
  std::vector<Case> cases = {
      {"POST", "/api/auth/otp", "{not json", 400},
      {"POST", "/api/auth/otp", R"(["a@b.c"])", 400},
      {"POST", "/api/auth/otp", R"({"email":5})", 400},
      {"POST", "/api/auth/otp", R"({"email":"no-at-sign"})", 400},
      {"POST", "/api/auth/otp", "{\"email\":\"a@b.c\\nInjected: 1\"}", 400},
      {"POST", "/api/auth/verify", R"({"email":"a@b.c","code":123456})", 400},
      {"POST", "/api/projects", R"({"slug":"../x"})", 400},
      {"POST", "/api/projects", R"({"slug":"api"})", 400},
      {"POST", "/api/projects", R"({"slug":"ok","watch_changes":"yes"})", 400},
      {"PATCH", "/api/projects/site", R"({"php_enabled":1})", 400},
      {"PATCH", "/api/projects/site", "", 400},
      {"POST", "/api/tunnel/heartbeat", R"({"projects":"site"})", 400},
      {"POST", "/api/tunnel/invalidate", R"({"slug":"site","paths":"/a"})", 400},
      {"POST", "/api/tunnel/respond", R"({"id":"x","status":"200"})", 400},
      {"POST", "/api/tunnel/respond", R"({"id":"x","status":200,"headers":[]})", 400},
      {"POST", "/api/tunnel/respond", R"({"id":"x","status":200,"body_b64":"%%%"})", 400},
      {"POST", "/api/tunnel/respond", R"({"id":"x","status":99})", 400},
      {"POST", "/api/tunnel/respond", R"({"status":200})", 400},
      {"POST", "/api/tunnel/respond", R"({"id":"nope","status":200})", 404},
      {"POST", "/api/projects", std::string(devservice::kMaxBody + 1, ' '), 413},
      {"POST", "/site/upload", std::string(devservice::kMaxVisitorBody + 1, 'x'), 413},
  };
  for (const auto& c : cases) {
    // The body is cut to 60 characters, since the oversized cases would otherwise fill the failure
    // message.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
    // The token is sent with every case, so a device call can't fail with 401 before its input is
    // looked at.
    auto r = call(c.method, c.target, c.body, token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.body.empty());
  }
}

TEST_F(DevServiceTest, ProjectsRegisterAndPatch) {
  std::string alice = pair("alice@x.y");
  std::string bob = pair("bob@x.y");
  auto r = call("POST", "/api/projects", projectBody("site"), alice);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, which fixes the order of the fields as well as their values.
  EXPECT_EQ(r.body,
            R"({"slug":"site","root_path":"C:\\site","cache_mode":"live","watch_changes":true,)"
            R"("serve_offline":false,"sensitive_scan":true,"php_enabled":false})");

  // Three different refusals: 409 for registering a slug that another account holds, 403 for
  // changing another account's project, and 404 for a project that doesn't exist.
  EXPECT_EQ(call("POST", "/api/projects", projectBody("site"), bob).status, 409);
  EXPECT_EQ(call("PATCH", "/api/projects/site", R"({"cache_mode":"high"})", bob).status, 403);
  EXPECT_EQ(call("PATCH", "/api/projects/other", R"({"cache_mode":"high"})", alice).status, 404);

  // The unknown field "x" is ignored, not refused, and fields that aren't named keep their values.
  r = call("PATCH", "/api/projects/site", R"({"cache_mode":"high","php_enabled":true,"x":1})",
           alice);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parseBody(r);
  EXPECT_EQ(v["cache_mode"], "high");
  EXPECT_EQ(v["php_enabled"], true);
  EXPECT_EQ(v["watch_changes"], true);  // untouched
  EXPECT_EQ(v["root_path"], "C:\\site");

  // Another device of the same account takes the slug over; visitors now reach that device.
  std::string alice2 = pair("alice@x.y");
  ASSERT_EQ(call("POST", "/api/projects", projectBody("site"), alice2).status, 200);
  ASSERT_EQ(call("POST", "/api/tunnel/heartbeat", R"({"projects":["site"]})", alice2).status, 200);
  // Whether the visitor or the poll below comes first doesn't matter: a waiting request is handed
  // out at once, and a held poll is woken by a new one.
  auto visitor = std::async(std::launch::async, [&] { return call("GET", "/site/"); });
  auto p = call("GET", "/api/tunnel/poll", "", alice2);
  auto reqs = parseBody(p)["requests"];
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(call("POST", "/api/tunnel/respond",
                 respondBody(reqs[0]["id"], 200, json::Value::object(), "hi"), alice2)
                .status,
            200);
  EXPECT_EQ(visitor.get().body, "hi");
}

TEST_F(DevServiceTest, VisitorRelayedThroughPollAndRespond) {
  std::string token = online("a@b.c", "site");
  auto visitor = std::async(std::launch::async, [&] {
    return call("POST", "/site/a%20b/c.php?x=1&y=%2F", "form=1", {},
                {{"content-type", "application/x-www-form-urlencoded"},
                 {"X-Multi", "1"},
                 {"x-multi", "2"}});
  });
  auto p = call("GET", "/api/tunnel/poll", "", token);
  ASSERT_EQ(p.status, 200);
  // The first header of a response is its content type; other tests read it by position in the
  // same way.
  EXPECT_EQ(p.headers.at(0).second, "application/json");
  auto reqs = parseBody(p)["requests"];
  ASSERT_EQ(reqs.size(), 1u) << p.body;
  auto q = reqs[0];
  EXPECT_EQ(q["method"], "POST");
  // The slug is taken off but the percent escapes stay as the visitor sent them, so the device
  // decodes the path itself. The query comes apart from it, without the question mark.
  EXPECT_EQ(q["path"], "/a%20b/c.php");
  EXPECT_EQ(q["query"], "x=1&y=%2F");
  // Header names are brought to one spelling, so "content-type" arrives as "Content-Type". X-Multi
  // and x-multi are therefore the same header, and their values are joined in order as "1, 2".
  EXPECT_EQ(q["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(q["headers"]["X-Multi"], "1, 2");
  EXPECT_EQ(q["body_b64"], base64::encode("form=1"));
  EXPECT_FALSE(q.value("id", "").empty());

  auto r = call(
      "POST", "/api/tunnel/respond",
      respondBody(q["id"], 201,
                  {{"Content-Type", "text/html"}, {"X-Served-By", "pc"}, {"Content-Length", "999"}},
                  "<p>done</p>"),
      token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = visitor.get();
  EXPECT_EQ(v.status, 201);
  EXPECT_EQ(v.body, "<p>done</p>");
  // The device claimed 999 bytes for a body of 11. That header must vanish, or the visitor would
  // wait for bytes that never come.
  httpd::HeaderList want = {{"Content-Type", "text/html"}, {"X-Served-By", "pc"}};
  EXPECT_EQ(v.headers, want);  // the length is the server's to set
  EXPECT_FALSE(v.contentLength);

  // A second answer for the same request is refused.
  r = call("POST", "/api/tunnel/respond", respondBody(q["id"], 200, json::Value::object(), ""),
           token);
  EXPECT_EQ(r.status, 409);
}

// What a browser sees of an answer: one header line per value the device joined with line
// feeds (two cookies are two Set-Cookie lines), never a line break inside a line.
TEST_F(DevServiceTest, MultiValueHeadersBecomeOneLineEach) {
  std::string token = online("a@b.c", "site");
  struct Case {
    std::string value;
    std::vector<std::string> lines;
  };
  // The third value mixes line endings: the carriage return must go, and the empty pieces from the
  // doubled and the final line feed must not become empty cookies, which leaves three lines.
  const std::vector<Case> cases = {
      {"a=1; Path=/\nb=2; HttpOnly", {"a=1; Path=/", "b=2; HttpOnly"}},
      {"only=1", {"only=1"}},
      {"a=1\r\nb=2\n\nc=3\n", {"a=1", "b=2", "c=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto visitor = std::async(std::launch::async, [&] { return call("GET", "/site/login.php"); });
    auto reqs = parseBody(call("GET", "/api/tunnel/poll", "", token))["requests"];
    ASSERT_EQ(reqs.size(), 1u);
    json::Value h = {{"Set-Cookie", c.value}, {"Content-Type", "text/html"}};
    ASSERT_EQ(
        call("POST", "/api/tunnel/respond", respondBody(reqs[0]["id"], 200, h, "ok"), token).status,
        200);
    auto v = visitor.get();
    std::vector<std::string> cookies;
    for (const auto& [k, val] : v.headers) {
      // Checked for every header, because a line break left inside a value would let it start a
      // header line of its own.
      EXPECT_EQ(val.find_first_of("\r\n"), std::string::npos) << k;
      if (k == "Set-Cookie") cookies.push_back(val);
    }
    EXPECT_EQ(cookies, c.lines);
  }
}

// Uploads as large as a poll reply can carry reach the device whole; beyond that the visitor gets
// a plain 413, and the refusal is logged although the service is quiet.
TEST_F(DevServiceTest, LargeUploadsAreRelayedAndTooLargeOnesRefused) {
  std::string token = online("a@b.c", "site");
  std::string image(1900 * 1000, '\0');
  // Fills the upload with a pattern that repeats only every 251 bytes (0, 138, 25, ...), so lost,
  // repeated or shifted blocks would change the data.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7919 % 251);
  auto visitor = std::async(std::launch::async, [&] {
    return call("POST", "/site/upload.php", image, {}, {{"Content-Type", "image/png"}});
  });
  auto p = call("GET", "/api/tunnel/poll", "", token);
  // Base64 makes 1,900,000 bytes into 2,533,336 characters, and that has to fit into the reply
  // along with the rest of the request.
  EXPECT_LE(p.body.size(), devservice::kMaxPollReply);
  auto reqs = parseBody(p)["requests"];
  ASSERT_EQ(reqs.size(), 1u);
  std::string got;
  ASSERT_TRUE(base64::decodeTo(reqs[0].value("body_b64", ""), got));
  // Compared inside EXPECT_TRUE, so a failure prints the size and not megabytes of data.
  EXPECT_TRUE(got == image) << "the upload arrived changed (" << got.size() << " bytes)";
  call("POST", "/api/tunnel/respond", respondBody(reqs[0]["id"], 201, json::Value::object(), ""),
       token);
  EXPECT_EQ(visitor.get().status, 201);

  // Capturing starts only now, after the relayed upload, so the single line expected below must
  // belong to the refusal.
  test::LogCapture logs;
  auto r = call("POST", "/site/upload.php", std::string(devservice::kMaxVisitorBody + 1, 'x'));
  logs.stop();
  const auto lines = logs.raw();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large\n");
  EXPECT_EQ(r.headers.at(0).second, "text/plain; charset=utf-8");
  // The refused upload never entered the queue, so no device will be handed it.
  EXPECT_EQ(svc_->queuedRequests(), 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"/site/upload.php\" -> 413 request body too large"), std::string::npos)
      << lines[0];
}

// Requests that do not fit one poll reply together are handed out over several polls.
TEST_F(DevServiceTest, PollRepliesStayWithinWhatTheDeviceReads) {
  std::string token = online("a@b.c", "site");
  // 4 MiB grows to about 5.6 million characters in base64, so two such uploads can't share a
  // reply.
  const std::string upload(4 * 1024 * 1024, 'u');
  std::vector<std::future<httpd::Response>> visitors;
  for (int i = 0; i < 3; ++i) {
    visitors.push_back(
        std::async(std::launch::async, [&] { return call("PUT", "/site/file", upload); }));
  }
  // All three must be waiting before the first poll. Otherwise a poll could return one request
  // simply because no other had arrived.
  ASSERT_TRUE(eventually([&] { return svc_->queuedRequests() == 3; }));
  for (int i = 0; i < 3; ++i) {
    auto p = call("GET", "/api/tunnel/poll", "", token);
    EXPECT_LE(p.body.size(), devservice::kMaxPollReply);
    auto reqs = parseBody(p)["requests"];
    // Exactly one each time, although more are queued: the rest must stay in the queue for the
    // next poll and not be dropped.
    ASSERT_EQ(reqs.size(), 1u) << "poll " << i;
    call("POST", "/api/tunnel/respond", respondBody(reqs[0]["id"], 204, json::Value::object(), ""),
         token);
  }
  for (auto& v : visitors) EXPECT_EQ(v.get().status, 204);
}

TEST_F(DevServiceTest, PollHandsBackEverythingWaitingInOrder) {
  devservice::Options opts;
  // A short hold, because the other device's poll below finds nothing and has to wait it out.
  opts.pollHold = 200ms;
  make(opts);
  std::string token = online("a@b.c", "site");
  std::string other = online("o@b.c", "other");
  std::vector<std::future<httpd::Response>> visitors;
  for (std::string path : {"/site", "/site/", "/site/2", "/site/3?q"}) {
    std::size_t before = svc_->queuedRequests();
    visitors.push_back(std::async(std::launch::async, [this, path] {
      return call(path == "/site/2" ? "HEAD" : "GET", path);
    }));
    // Waits for each visitor to be queued before starting the next. Threads started together could
    // queue in any order, and the order is what this test checks.
    ASSERT_TRUE(eventually([&] { return svc_->queuedRequests() == before + 1; }));
  }
  // Another device's poll sees none of them, and cannot answer them.
  EXPECT_EQ(call("GET", "/api/tunnel/poll", "", other).body, R"({"requests":[]})");

  auto p = call("GET", "/api/tunnel/poll", "", token);
  auto reqs = parseBody(p)["requests"];
  ASSERT_EQ(reqs.size(), 4u) << p.body;
  // "/site" and "/site/" both reach the device as "/", so a project's root has one form.
  EXPECT_EQ(reqs[0]["path"], "/");
  EXPECT_EQ(reqs[1]["path"], "/");
  EXPECT_EQ(reqs[2]["path"], "/2");
  EXPECT_EQ(reqs[2]["method"], "HEAD");
  EXPECT_EQ(reqs[3]["path"], "/3");
  EXPECT_EQ(reqs[3]["query"], "q");
  // Another account's device gets 404, as for an unknown id, and the request stays open for its
  // owner to answer below.
  EXPECT_EQ(call("POST", "/api/tunnel/respond",
                 respondBody(reqs[0]["id"], 200, json::Value::object(), "x"), other)
                .status,
            404);

  // Answered from last to first, so each visitor gets the right body only if answers are matched
  // by id and not by order.
  for (int i = 3; i >= 0; --i) {
    // Request 2 is the HEAD: its length of 5000 must be passed on although the body is empty. The
    // others have a body of one character, the digit of their index.
    json::Value h = {{"Content-Length", i == 2 ? "5000" : "1"}};
    auto r = call("POST", "/api/tunnel/respond",
                  respondBody(reqs[i]["id"], 200, h, i == 2 ? "" : std::to_string(i)), token);
    ASSERT_EQ(r.status, 200);
  }
  for (int i = 0; i < 4; ++i) {
    auto v = visitors[i].get();
    EXPECT_EQ(v.status, 200);
    if (i == 2) {
      EXPECT_EQ(v.body, "");
      ASSERT_TRUE(v.contentLength);
      EXPECT_EQ(*v.contentLength, 5000u);
    } else {
      EXPECT_EQ(v.body, std::to_string(i));
    }
  }
}

TEST_F(DevServiceTest, PollHoldAndWakeUp) {
  devservice::Options opts;
  opts.pollHold = 300ms;
  make(opts);
  std::string token = online("a@b.c", "site");
  auto t0 = std::chrono::steady_clock::now();
  auto p = call("GET", "/api/tunnel/poll", "", token);
  auto held = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, R"({"requests":[]})");
  // Slightly less than the 300 ms set, to allow for timer inaccuracy; a poll that returned at once
  // would still fail.
  EXPECT_GE(held, 250ms);

  make({});  // default hold of 25 s: a visitor must wake the poll long before
  token = online("a@b.c", "site");
  t0 = std::chrono::steady_clock::now();
  auto poll =
      std::async(std::launch::async, [&] { return call("GET", "/api/tunnel/poll", "", token); });
  auto visitor = std::async(std::launch::async, [&] { return call("GET", "/site/x"); });
  auto reqs = parseBody(poll.get())["requests"];
  // Far below the default hold, so passing means the visitor woke the poll.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(reqs.size(), 1u);
  call("POST", "/api/tunnel/respond", respondBody(reqs[0]["id"], 204, json::Value::object(), ""),
       token);
  EXPECT_EQ(visitor.get().status, 204);
}

TEST_F(DevServiceTest, APollWhoseDeviceHasGoneTakesNothing) {
  std::string token = online("a@b.c", "site");
  // A poll held for a device that then hangs up (as a restarting tunnel does): the visitor
  // arriving meanwhile must wait for the next poll, not go down with this one.
  std::atomic<bool> hungUp{false};
  // Built by hand instead of through call, because `peerClosed` has to be set. It reads an atomic,
  // as the service asks it from the poll's thread while this one changes it.
  auto held = makeRequest("GET", "/api/tunnel/poll", {}, {{"Authorization", "Bearer " + token}});
  held.peerClosed = [&] { return hungUp.load(); };
  auto first = std::async(std::launch::async, [&] { return svc_->handle(held); });
  // Set before the visitor starts, so by the time a request exists the held poll's device is
  // already gone.
  hungUp = true;
  auto visitor = std::async(std::launch::async, [&] { return call("GET", "/site/x"); });
  EXPECT_EQ(first.get().body, R"({"requests":[]})");
  // The request must still be in the queue and go to this poll, whose device is there to answer
  // it.
  auto reqs = parseBody(call("GET", "/api/tunnel/poll", "", token))["requests"];
  ASSERT_EQ(reqs.size(), 1u);
  call("POST", "/api/tunnel/respond", respondBody(reqs[0]["id"], 204, json::Value::object(), ""),
       token);
  EXPECT_EQ(visitor.get().status, 204);
}

TEST_F(DevServiceTest, VisitorRefusals) {
  devservice::Options opts;
  // Short limits keep the test quick: a visitor gives up after 200 ms, a device counts as offline
  // after a second, and polls return at once.
  opts.visitorTimeout = 200ms;
  opts.offlineAfter = 1000ms;
  opts.pollHold = 0ms;
  make(opts);
  EXPECT_EQ(call("GET", "/nosuch/").status, 404);

  std::string token = pair("a@b.c");
  ASSERT_EQ(call("POST", "/api/projects", projectBody("site"), token).status, 200);
  auto r = call("GET", "/site/");
  // The project exists but its device has never called, which differs from the 404 for a slug
  // nobody registered.
  EXPECT_EQ(r.status, 502) << "never seen";
  EXPECT_EQ(r.headers.at(0).second, "text/plain; charset=utf-8");

  // A poll counts as a sign of life just as a heartbeat does, so the next visitor is made to wait
  // instead of being refused.
  ASSERT_EQ(call("GET", "/api/tunnel/poll", "", token).status, 200);  // seen now
  auto t0 = std::chrono::steady_clock::now();
  r = call("GET", "/site/slow");
  EXPECT_EQ(r.status, 504);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // The timed-out request is no longer handed out, and its answer is not accepted.
  auto p = call("GET", "/api/tunnel/poll", "", token);
  // The visitor has left, so handing its request to the device would be work for nobody.
  EXPECT_EQ(p.body, R"({"requests":[]})");

  // Until the device counts as offline each try ends in 504 after its timeout; visitors' own calls
  // must not count as the device being seen. Once the second has passed, the answer changes to
  // 502.
  ASSERT_TRUE(eventually([&] { return call("GET", "/site/").status == 502; }, 5s))
      << "a device unseen for longer than the limit is offline";
}

TEST_F(DevServiceTest, TimedOutRequestCannotBeAnswered) {
  devservice::Options opts;
  opts.visitorTimeout = 300ms;
  make(opts);
  std::string token = online("a@b.c", "site");
  auto visitor = std::async(std::launch::async, [&] { return call("GET", "/site/"); });
  // Here the device has already been handed the request when the visitor's time runs out, unlike
  // in VisitorRefusals, where no poll had taken it.
  auto reqs = parseBody(call("GET", "/api/tunnel/poll", "", token))["requests"];
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(visitor.get().status, 504);
  // The request is forgotten after the timeout, so the late answer gets 404, not the 409 of one
  // already answered.
  EXPECT_EQ(call("POST", "/api/tunnel/respond",
                 respondBody(reqs[0]["id"], 200, json::Value::object(), ""), token)
                .status,
            404);
}

TEST_F(DevServiceTest, ShutdownReleasesHeldCalls) {
  std::string token = online("a@b.c", "site");
  // A second device, so that its poll has nothing to collect and is held, while the visitor to
  // "site" waits for an answer of its own.
  std::string idle = online("i@b.c", "idle");
  auto visitor = std::async(std::launch::async, [&] { return call("GET", "/site/"); });
  ASSERT_TRUE(eventually([&] { return svc_->queuedRequests() == 1; }));
  auto poll =
      std::async(std::launch::async, [&] { return call("GET", "/api/tunnel/poll", "", idle); });
  auto t0 = std::chrono::steady_clock::now();
  // Must release both kinds of waiting call: the visitor gets 503, the poll an ordinary empty
  // reply. The limit of 5 s below is well under the default poll hold of 25 s.
  svc_->shutdown();
  EXPECT_EQ(visitor.get().status, 503);
  EXPECT_EQ(poll.get().body, R"({"requests":[]})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(DevServiceTest, InvalidateIsLoggedAndRecorded) {
  std::string token = online("a@b.c", "site");
  std::string bob = online("b@b.c", "bobs");
  test::LogCapture logs;
  std::string body1 = R"({"paths":["/a.css","/b c.html"],"slug":"site"})";
  // A null list of paths is accepted and recorded as it came, unlike a list given as a string,
  // which BadInputGets4xx expects to fail.
  std::string body2 = R"({"paths":null,"slug":"site"})";
  EXPECT_EQ(call("POST", "/api/tunnel/invalidate", body1, token).status, 200);
  EXPECT_EQ(call("POST", "/api/tunnel/invalidate", body2, token).status, 200);
  EXPECT_EQ(call("POST", "/api/tunnel/invalidate", body1, bob).status, 403);
  EXPECT_EQ(call("POST", "/api/tunnel/invalidate", R"({"slug":"nosuch"})", token).status, 404);
  logs.stop();
  const auto lines = logs.raw();
  {
    int found = 0;
    // Adds one for each matching line. The same body was also sent by the wrong account, so a
    // count of 1 shows that the refused call wasn't logged as an invalidation.
    for (const auto& l : lines) found += l.find("invalidate " + body1 + "\n") != std::string::npos;
    EXPECT_EQ(found, 1);
  }
  auto r = call("GET", "/api/dev/invalidations?slug=site");
  ASSERT_EQ(r.status, 200);
  // The bodies come back as they were sent and in order, and neither the 403 nor the 404 call left
  // an entry. No token is needed for this path.
  EXPECT_EQ(r.body, "{\"invalidations\":[" + body1 + "," + body2 + "]}");
  EXPECT_EQ(call("GET", "/api/dev/invalidations?slug=bobs").body, R"({"invalidations":[]})");
  EXPECT_EQ(call("GET", "/api/dev/invalidations").status, 400);
}

TEST_F(DevServiceTest, HeartbeatAnswersServerTime) {
  std::string token = pair("a@b.c");
  // The project was never registered, yet the heartbeat succeeds: it reports the device, and the
  // names in it aren't checked.
  auto r = call("POST", "/api/tunnel/heartbeat", R"({"projects":["site"]})", token);
  ASSERT_EQ(r.status, 200);
  auto v = parseBody(r);
  // The shape of "2026-12-14T17:03:05Z": a digit wherever the pattern has a '9'.
  const std::string pattern = "9999-99-99T99:99:99Z", got = v.value("server_time", "");
  // The lengths are compared first, so the loop can index both strings alike; it stops at the
  // first character that doesn't fit.
  bool shaped = got.size() == pattern.size();
  for (std::size_t i = 0; shaped && i < got.size(); ++i) {
    shaped = pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(got[i])) != 0
                               : got[i] == pattern[i];
  }
  EXPECT_TRUE(shaped) << r.body;
}

TEST_F(DevServiceTest, Downloads) {
  EXPECT_EQ(call("GET", "/dl/latest.json").status, 404) << "no folder configured";

  TempDir tmp;
  fs::path base = tmp.path();
  // The served folder gets a subfolder, and the secret file lies one level above it, so both going
  // down and going up can be tried.
  fs::create_directories(base / "dl" / "sub");
  std::ofstream(base / "dl" / "latest.json") << R"({"version":"0.9.8"})";
  // The length is given explicitly, because a plain literal would end at the zero byte and the
  // binary download would go untested.
  std::ofstream(base / "dl" / "wendlod.exe", std::ios::binary) << std::string("MZ\0\1", 4);
  std::ofstream(base / "dl" / "sub" / "x") << "nested";
  std::ofstream(base / "secret.txt") << "secret";
  devservice::Options opts;
  opts.downloadsDir = (base / "dl").string();
  make(opts);

  auto r = call("GET", "/dl/latest.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"version":"0.9.8"})");
  // The content type follows from the file: JSON is named as such, the program is sent as plain
  // bytes.
  EXPECT_EQ(r.headers.at(0).second, "application/json");
  r = call("GET", "/dl/wendlod.exe");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("MZ\0\1", 4));
  EXPECT_EQ(r.headers.at(0).second, "application/octet-stream");
  EXPECT_EQ(call("HEAD", "/dl/latest.json").status, 200);
  EXPECT_EQ(call("POST", "/dl/latest.json").status, 405);

  std::error_code ec;
  // The error code keeps the test going where links may not be created. The link's address is then
  // merely a missing file and still has to give 404.
  fs::create_symlink(base / "secret.txt", base / "dl" / "link.txt", ec);
  bool haveLink = !ec;
  // Tries to leave the folder by dots, escaped dots, escaped slashes and backslashes, a drive path
  // and a link. The folder itself, the nested file and a broken escape must give 404 too, as only
  // files directly in the folder are served.
  for (std::string target :
       {"/dl/", "/dl", "/dl/missing.json", "/dl/../secret.txt", "/dl/%2e%2e/secret.txt",
        "/dl/..%2fsecret.txt", "/dl/..%5csecret.txt", "/dl/sub/x", "/dl/sub", "/dl/%zz",
        "/dl/C:%5cWindows%5cwin.ini", "/dl/link.txt"}) {
    SCOPED_TRACE(target);
    auto res = call("GET", target);
    EXPECT_EQ(res.status, 404);
    // The body is checked besides the status, in case an error text shows the file's content.
    EXPECT_EQ(res.body.find("secret"), std::string::npos);
  }
  if (!haveLink)
    std::cout << "note: symbolic links unavailable; escape through a link not checked\n";
}

TEST_F(DevServiceTest, ReleaseFolderPublishesItsFiles) {
  TempDir tmp;
  fs::path dir = tmp.path() / "rel";
  fs::create_directories(dir);
  // Gives the version, the notes and an entry for a platform that has no file here. Files found in
  // the folder are added to it under their names without ".exe".
  std::ofstream(dir / "release.json") << R"({"version":"0.9.8","notes_url":"https://n/",
      "files":{"linux-arm64":{"url":"/dl/x","sha256":"BAD","size":1}}})";
  std::ofstream(dir / "windows-amd64.exe", std::ios::binary) << "abc";
  std::ofstream(dir / "linux-amd64", std::ios::binary) << "";
  std::ofstream(dir / "installer.exe", std::ios::binary) << "setup";
  devservice::Options opts;
  opts.releaseDir = dir.string();
  make(opts);

  auto r = call("GET", "/dl/latest.json");
  ASSERT_EQ(r.status, 200);
  auto m = parseBody(r);
  EXPECT_EQ(m["version"], "0.9.8");
  EXPECT_EQ(m["notes_url"], "https://n/");
  // "windows-amd64.exe" becomes the key "windows-amd64", while the address keeps the full file
  // name. The size of 3 is that of "abc".
  EXPECT_EQ(m["files"]["windows-amd64"]["url"], "/dl/windows-amd64.exe");
  EXPECT_EQ(m["files"]["windows-amd64"]["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(m["files"]["windows-amd64"]["size"], 3);
  EXPECT_EQ(m["files"]["linux-amd64"]["sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(m["files"]["linux-arm64"]["sha256"], "BAD") << "release.json's own entries win";
  // The installer has a place of its own beside "files", and release.json itself isn't listed as a
  // program.
  EXPECT_EQ(m["installer"]["url"], "/dl/installer.exe");
  EXPECT_FALSE(m["files"].contains("release"));
  EXPECT_EQ(call("GET", "/dl/windows-amd64.exe").body, "abc");

  // Without a version there is no release to offer.
  std::ofstream(dir / "release.json") << R"({"notes_url":"x"})";
  // The service wasn't rebuilt after release.json changed, so the 404 also shows that the folder
  // is read anew for each request.
  EXPECT_EQ(call("GET", "/dl/latest.json").status, 404);
  EXPECT_FALSE(devservice::releaseManifest(dir.string()));
  // A folder that doesn't exist yields no manifest, just like one without a version.
  EXPECT_FALSE(devservice::releaseManifest((tmp.path() / "none").string()));
}

// The manifest's signature file lies in the release folder beside the programs; it is served at
// /dl/latest.json.sig and is not a release file itself.
TEST_F(DevServiceTest, ReleaseFolderServesTheManifestSignature) {
  TempDir tmp;
  fs::path dir = tmp.path() / "rel";
  fs::create_directories(dir);
  std::ofstream(dir / "release.json") << R"({"version":"0.9.8"})";
  std::ofstream(dir / "latest.json.sig", std::ios::binary) << "c2lnbmF0dXJl\n";
  devservice::Options opts;
  opts.releaseDir = dir.string();
  make(opts);
  auto m = parseBody(call("GET", "/dl/latest.json"));
  // The folder holds only release.json and the signature, so "files" must be present but empty.
  EXPECT_EQ(m["files"], json::Value::object()) << m.dump();
  auto sig = call("GET", "/dl/latest.json.sig");
  EXPECT_EQ(sig.status, 200);
  // The final line feed is kept: the signature is sent exactly as stored.
  EXPECT_EQ(sig.body, "c2lnbmF0dXJl\n");
}

// A manifest the release pipeline wrote is served byte for byte, whatever release.json says.
TEST_F(DevServiceTest, ReleaseFolderServesItsOwnManifestUnchanged) {
  TempDir tmp;
  fs::path dir = tmp.path() / "rel";
  fs::create_directories(dir);
  // The uneven spacing and the line feeds would not survive parsing and encoding again, so the
  // comparison below fails if the service rebuilds the text.
  const std::string manifest =
      "{\"version\": \"0.9.8\",\n  \"files\": {\"linux-amd64\": {\"url\": \"/dl/linux-amd64\", "
      "\"sha256\": \"AB\", \"size\": 7}}, \"installer\": null}\n";
  std::ofstream(dir / "latest.json", std::ios::binary) << manifest;
  // Names another version than latest.json, so a manifest generated from this file would be
  // noticed.
  std::ofstream(dir / "release.json") << R"({"version":"1.0.0"})";
  std::ofstream(dir / "linux-amd64", std::ios::binary) << "program";
  devservice::Options opts;
  opts.releaseDir = dir.string();
  make(opts);
  auto r = call("GET", "/dl/latest.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, manifest);
  EXPECT_EQ(call("GET", "/dl/linux-amd64").body, "program");

  // One that is no manifest is refused rather than published.
  for (const char* bad : {"", "[]", "{\"version\":\"\"}", "{\"version\":1}", "not json"}) {
    SCOPED_TRACE(bad);
    std::ofstream(dir / "latest.json", std::ios::binary) << bad;
    // release.json still holds a valid version here, so the refusal also shows that a bad
    // latest.json isn't replaced by a generated manifest.
    EXPECT_FALSE(devservice::releaseManifest(dir.string()));
    EXPECT_EQ(call("GET", "/dl/latest.json").status, 404);
  }
}

// A visitor chooses the request target, so its log line is cut short like any outside text.
TEST(DevServiceLog, RequestTargetsAreCutInTheLog) {
  // Builds its own service instead of using the fixture, which always sets `quiet`; here the
  // ordinary log line of a request is wanted.
  devservice::Options opts;
  opts.outbox = [](std::string_view) {};
  devservice::DevService svc(opts);
  test::LogCapture logs;
  // The target is 100,006 characters long and names no registered project, so the request ends in
  // 404 at once.
  std::string target = "/site/" + std::string(100000, 'a');
  EXPECT_EQ(svc.handle(makeRequest("GET", target)).status, 404);
  logs.stop();
  const auto lines = logs.raw();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    // Every line has to be short and still contain the start of the target, so that the request
    // can be recognised in the log.
    EXPECT_LT(l.size(), 400u) << l.substr(0, 100);
    EXPECT_NE(l.find("/site/aaaa"), std::string::npos) << l.substr(0, 100);
  }
}
