// The relay and the heartbeat against a scripted hosting service on the loopback interface.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "httpd/httpd.hpp"
#include "php/php.hpp"
#include "platform/process/process.hpp"
#include "serve/serve.hpp"
#include "test_support/files.hpp"
#include "test_support/standin_service.hpp"
#include "test_support/tempdir.hpp"
#include "test_support/wait.hpp"
#include "tunnel/tunnel.hpp"
#include "util/base64.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

using namespace wendlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tunnel::Client;

namespace {

// The service's side of poll, respond and heartbeat, scripted by the test.
using Service = test::StandInService;
using test::Reply;

// A PHP stand-in: answers "php <method> <path> q=<query> body=<body>", or what `answer` says; can
// be made to hold every request until released (or until the request's context ends).
class FakePHP : public tunnel::Upstream {
 public:
  std::atomic<bool> ready{true};
  std::function<serve::Answer(const std::string& path)> answer;

  bool Ready() const override { return ready; }
  serve::Answer Handle(const Context& ctx, const std::string& method, const std::string& path,
                       const std::string& query, const tunnel::HeaderMap&,
                       std::string body) override {
    {
      std::unique_lock lock(m_);
      ++inFlight_;
      cv_.notify_all();
      waitCtx(ctx, cv_, lock, std::nullopt, [&] { return !blocked_; });
      --inFlight_;
    }
    if (answer) return answer(path);
    serve::Answer r;
    r.Status = 200;
    r.Headers = {{"Content-Type", "text/plain"}, {"X-Upstream", "php"}};
    r.Body = fmt::format("php {} {} q={} body={}", method, path, query, body);
    r.By = serve::Responder::PHP;
    return r;
  }
  void block() {
    std::lock_guard lock(m_);
    blocked_ = true;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      blocked_ = false;
    }
    cv_.notify_all();
  }
  int inFlight() {
    std::lock_guard lock(m_);
    return inFlight_;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool blocked_ = false;
  int inFlight_ = 0;
};

// Runs a client on its own thread; stop() cancels and reports how long Run took to return.
class Running {
 public:
  explicit Running(std::shared_ptr<Client> c) : client_(std::move(c)) {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx] {
      result_ = client_->Run(ctx);
      ended_ = Clock::now();
    });
  }
  ~Running() {
    if (thread_.joinable()) stop();
  }
  Clock::duration stop() {
    auto t0 = Clock::now();
    cancel_();
    thread_.join();
    return ended_ - t0;
  }
  const Result<>& result() const { return result_; }

 private:
  std::shared_ptr<Client> client_;
  std::function<void()> cancel_;
  std::jthread thread_;
  Result<> result_;
  Clock::time_point ended_;
};

tunnel::Timing quickTiming() {
  tunnel::Timing t;
  t.backoffStart = 20ms;
  t.backoffMax = 80ms;
  t.respondRetry = 30ms;
  t.heartbeatEvery = 60s;
  t.onlineWindow = 90s;
  // The machine's own network changes must not end the scripted waits.
  t.watchTick = 0ms;
  return t;
}

tunnel::Options optionsFor(Service& svc, const std::string& root = "",
                           tunnel::Timing timing = quickTiming()) {
  tunnel::Options o;
  o.Server = svc.url() + "/";
  o.DeviceToken = "tok";
  o.ProjectSlug = "site";
  o.RootPath = root;
  o.Logger = [&svc](const std::string& line) { svc.log(line); };
  o.timing = timing;
  return o;
}

struct Req {
  std::string id, method, path, query, bodyB64;
};

std::string pollBody(const std::vector<Req>& reqs) {
  json::Value list = json::Value::array();
  for (const auto& r : reqs) {
    list.push_back({{"id", r.id},
                    {"method", r.method},
                    {"path", r.path},
                    {"query", r.query},
                    {"headers", {{"Accept", "*/*"}}},
                    {"body_b64", r.bodyB64}});
  }
  return json::Value{{"requests", list}}.dump();
}

using test::eventually;

// A cancelled wait counts as prompt when it ends well inside this, far below the waits it cuts.
constexpr long long kPromptMs = 5000;

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Stops a run whose answers the service still holds back: Run ends promptly as cancelled, nothing
// is left pending, no answer was posted and nothing was logged.
void expectStoppedWithNothingPosted(Running& run, Client& client, Service& svc) {
  auto took = run.stop();
  EXPECT_LT(ms(took), kPromptMs);
  ASSERT_FALSE(run.result());
  EXPECT_TRUE(run.result().error().is(ErrorKind::Canceled));
  EXPECT_EQ(client.Status().Pending, 0);
  svc.locked([&] {
    EXPECT_TRUE(svc.answers.empty());
    EXPECT_TRUE(svc.logs.empty());
  });
}

struct Decoded {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Decoded decodeAnswer(const std::string& raw) {
  Decoded d;
  auto v = json::parse(raw);
  EXPECT_TRUE(v) << raw;
  if (!v) return d;
  d.status = (*v)["status"].get<int>();
  d.headers = (*v)["headers"].get<std::map<std::string, std::string>>();
  auto body = base64::decode((*v)["body_b64"].get<std::string>());
  EXPECT_TRUE(body) << raw;
  if (body) d.body = *body;
  return d;
}

}  // namespace

TEST(Relay, RunWithoutTokenStartsNothing) {
  Service svc;
  auto opts = optionsFor(svc);
  opts.DeviceToken = "";
  auto c = tunnel::New(opts);
  // A client that started anyway would run until its context ends, and then fail with the
  // context's error rather than the token's; no time bound is needed to tell the two apart.
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  auto r = c->Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tunnel: no device token");
  svc.locked([&] {
    EXPECT_TRUE(svc.polls.empty());
    EXPECT_TRUE(svc.heartbeats.empty());
    EXPECT_TRUE(svc.logs.empty());
  });
}

// Failed polls back off 50, 100, 200, 400, 800, 800 ms (the cap), each announced once; one good
// poll resets.
TEST(Relay, PollBackoffGrowsAndResets) {
  Service svc;
  svc.change([&] {
    for (int i = 0; i < 6; ++i) svc.pollScript.push_back({500, "down"});
    svc.pollScript.push_back({200, ""});
    svc.pollScript.push_back({401, "who are you"});
  });
  auto timing = quickTiming();
  timing.backoffStart = 50ms;
  timing.backoffMax = 800ms;
  auto client = tunnel::New(optionsFor(svc, "", timing));
  Running run(client);
  ASSERT_TRUE(svc.waitFor([&] { return svc.polls.size() >= 9; }));
  run.stop();

  const std::vector<std::string> want = {
      "tunnel: poll error: server returned 500: down (retry in 50ms)",
      "tunnel: poll error: server returned 500: down (retry in 100ms)",
      "tunnel: poll error: server returned 500: down (retry in 200ms)",
      "tunnel: poll error: server returned 500: down (retry in 400ms)",
      "tunnel: poll error: server returned 500: down (retry in 800ms)",
      "tunnel: poll error: server returned 500: down (retry in 800ms)",
      "tunnel: poll error: server returned 401: who are you (retry in 50ms)",
  };
  svc.locked([&] {
    ASSERT_GE(svc.logs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(svc.logs[i], want[i]) << i;
    // The waits between polls: at least the announced backoff; none after the good poll.
    const int waits[] = {50, 100, 200, 400, 800, 800};
    for (int i = 0; i < 6; ++i) {
      EXPECT_GE(ms(svc.polls[i + 1] - svc.polls[i]), waits[i] - 2) << i;
    }
    // A loop that kept waiting after the good poll would wait the 800 ms reached before it; the
    // next poll at once may still be late by a loaded machine's hundreds of milliseconds.
    EXPECT_LT(ms(svc.polls[7] - svc.polls[6]), 800);
    EXPECT_GE(ms(svc.polls[8] - svc.polls[7]), 48);
    EXPECT_EQ(svc.pollAuth[0], "Bearer tok");
  });
}

// A hostile reply cannot forge log lines or make them huge: the service's text is cut and its
// control characters escaped.
TEST(Relay, PollErrorLinesStayShortAndSingle) {
  Service svc;
  svc.change([&] {
    svc.pollScript.push_back({500, "down\n2026/01/01 00:00:00 wendlod: shutting down\x1b[2J"});
    svc.pollScript.push_back({200, "{\"requests\":\"" + std::string(1 << 20, 'x')});
  });
  auto timing = quickTiming();
  timing.backoffStart = 1ms;
  auto client = tunnel::New(optionsFor(svc, "", timing));
  Running run(client);
  ASSERT_TRUE(svc.waitFor([&] { return svc.logs.size() >= 2; }));
  run.stop();
  svc.locked([&] {
    EXPECT_EQ(svc.logs[0],
              "tunnel: poll error: server returned 500: down\\n2026/01/01 00:00:00 wendlod: "
              "shutting down\\x1b[2J (retry in 1ms)");
    for (const auto& l : svc.logs) {
      EXPECT_LT(l.size(), 400u) << l.substr(0, 100);
      EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](char c) { return c >= 0 && c < 0x20; }))
          << l.substr(0, 100);
    }
  });
}

// 100 requests while the four workers are held: 64 queued, one waiting to be queued, and no new
// poll meanwhile. Then either everything is answered, or a cancel drops the waiting one and drains.
TEST(Relay, BackPressureAndPending) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "release");
    Service svc;
    auto php = std::make_shared<FakePHP>();
    php->block();
    auto opts = optionsFor(svc);
    opts.PHP = php;
    auto client = tunnel::New(opts);

    std::vector<Req> reqs;
    for (int i = 0; i < 100; ++i) reqs.push_back({fmt::format("r{}", i), "GET", "/x.php"});
    svc.queuePoll({200, pollBody(reqs)});
    Running run(client);

    ASSERT_TRUE(eventually([&] { return client->Status().Pending == 69 && php->inFlight() == 4; }))
        << client->Status().Pending;
    // Still stuck there: nothing dropped, no second poll.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client->Status().Pending, 69);
    svc.locked([&] { EXPECT_EQ(svc.polls.size(), 1u); });

    if (!cancel) {
      php->release();
      ASSERT_TRUE(svc.waitFor([&] { return svc.answers.size() == 100; }));
      ASSERT_TRUE(eventually([&] { return client->Status().Pending == 0; }));
      for (int i = 0; i < 100; ++i) {
        auto raw = svc.locked([&] { return svc.answers[fmt::format("r{}", i)]; });
        EXPECT_EQ(decodeAnswer(raw).body, "php GET /x.php q= body=");
      }
      svc.locked([&] { EXPECT_EQ(svc.respondTimes.size(), 100u); });
    } else {
      // Without the cancel the held workers would wait for ever; seconds of margin hold on a
      // loaded machine.
      expectStoppedWithNothingPosted(run, *client, svc);
    }
  }
}

// Posting an answer does not hold a worker: while the service keeps every post waiting, sixteen
// posts are on their way at once (not four), no more, and each request counts as pending until
// its answer has been posted.
TEST(Relay, AnswersInFlightBeyondTheWorkers) {
  Service svc;
  svc.change([&] { svc.respondGate = false; });
  auto php = std::make_shared<FakePHP>();
  auto opts = optionsFor(svc);
  opts.PHP = php;
  auto client = tunnel::New(opts);
  std::vector<Req> reqs;
  for (int i = 0; i < 24; ++i) reqs.push_back({fmt::format("r{}", i), "GET", "/x.php"});
  svc.queuePoll({200, pollBody(reqs)});
  Running run(client);

  ASSERT_TRUE(svc.waitFor([&] { return svc.respondTimes.size() >= 16; }))
      << svc.locked([&] { return svc.respondTimes.size(); });
  EXPECT_EQ(client->Status().Pending, 24);
  // The rest wait for a free poster.
  std::this_thread::sleep_for(100ms);
  svc.locked([&] { EXPECT_EQ(svc.respondTimes.size(), 16u); });

  svc.change([&] { svc.respondGate = true; });
  ASSERT_TRUE(svc.waitFor([&] { return svc.answers.size() == 24; }));
  ASSERT_TRUE(eventually([&] { return client->Status().Pending == 0; }));
  svc.locked([&] {
    EXPECT_EQ(svc.respondTimes.size(), 24u);
    EXPECT_TRUE(svc.logs.empty());
  });
}

// The direct reading of a poll reply agrees with the general decoding on every reply it takes,
// takes the form the service writes, and leaves everything odd to the general road.
TEST(Relay, PollReplyReadDirectly) {
  struct Case {
    std::string text;
    bool direct;  // read without the general road
  };
  std::string deep =
      R"({"x":)" + std::string(40, '[') + std::string(40, ']') + R"(,"requests":[]})";
  const std::vector<Case> cases = {
      {R"({"requests":[{"id":"1","method":"GET","path":"/a","query":"x=1","headers":{"Accept":"*/*","X-Y":"z"},"body_b64":"aGk="}]})",
       true},
      {R"({"requests":[]})", true},
      {R"({})", true},
      {" { \"wait\" : 25 ,\n\t\"requests\" : [ { \"id\" : \"1\" , \"extra\" : "
       "{\"a\":[1,-0.5,2.5,true,false,null,\"s\"]} } , {\"id\":\"2\"} ] , \"more\": {} }\r\n",
       true},
      {R"({"requests":[{"id":"a\"b\\c\/d\n\t\u0041\u0000"}]})", true},
      {R"({"requests":[{"path":"/caf\u00e9"}]})", false},
      {"{\"requests\":[{\"path\":\"/caf\xc3\xa9\"}]}", false},
      {"{\"requests\":[{\"path\":\"/bad\xff\"}]}", false},
      {R"({"requests":[{"id":"1","id":"2"}]})", false},
      {R"({"requests":[{"ID":"1"}]})", false},
      {R"({"requests":[{"id":"1","Id":"2"}]})", false},
      {R"({"Requests":[{"id":"1"}]})", false},
      {R"({"requests":[],"requests":[{"id":"1"}]})", false},
      {R"({"requests":null})", false},
      {R"({"requests":[null]})", false},
      {R"({"requests":[{"id":null}]})", false},
      {R"({"requests":[{"headers":{"A":null}}]})", false},
      {R"({"requests":[{"headers":{"A":"1","A":"2"}}]})", false},
      {R"({"requests":[{"id":5}]})", false},
      {R"({"requests":{}})", false},
      {R"({"requests":[{"headers":["A"]}]})", false},
      {R"({"requests":[]}x)", false},
      {R"({"requests":[])", false},
      {R"({"requests":[],})", false},
      {std::string("{\"requests\":[]}\0", 16), false},
      {"\xef\xbb\xbf{\"requests\":[]}", false},
      {R"({"n":1e400,"requests":[]})", false},
      {R"({"n":1234567890123456789,"requests":[]})", false},
      {R"({"n":01,"requests":[]})", false},
      {deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto direct = tunnel::readPollReply(c.text);
    EXPECT_EQ(direct.has_value(), c.direct);
    if (!direct) continue;
    std::vector<tunnel::pollRequest> general;
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    ASSERT_TRUE(json::get(*v, "requests", general));
    ASSERT_EQ(direct->size(), general.size());
    for (std::size_t i = 0; i < general.size(); ++i) {
      const auto &a = (*direct)[i], &b = general[i];
      EXPECT_EQ(a.ID, b.ID);
      EXPECT_EQ(a.Method, b.Method);
      EXPECT_EQ(a.Path, b.Path);
      EXPECT_EQ(a.Query, b.Query);
      EXPECT_EQ(a.Headers, b.Headers);
      EXPECT_EQ(a.BodyB64, b.BodyB64);
    }
  }
}

// Answers are held by bytes too: with two large answers on their way the third waits for room
// before it is posted; it goes once they are through, and a cancel during that wait ends the
// run at once with nothing pending.
TEST(Relay, AnswerBytesWaitForRoom) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "release");
    Service svc;
    svc.change([&] { svc.respondGate = false; });
    auto php = std::make_shared<FakePHP>();
    // Each answer is about 14 MiB once encoded: two fit the budget, a third does not.
    php->answer = [](const std::string& path) {
      serve::Answer a;
      a.Status = 200;
      a.Body.assign(10 * 1024 * 1024, path[1]);
      a.By = serve::Responder::PHP;
      return a;
    };
    auto opts = optionsFor(svc);
    opts.PHP = php;
    auto client = tunnel::New(opts);
    svc.queuePoll(
        {200, pollBody({{"a", "GET", "/a.php"}, {"b", "GET", "/b.php"}, {"c", "GET", "/c.php"}})});
    Running run(client);

    ASSERT_TRUE(svc.waitFor([&] { return svc.respondTimes.size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    svc.locked([&] { EXPECT_EQ(svc.respondTimes.size(), 2u); });
    EXPECT_EQ(client->Status().Pending, 3);

    if (!cancel) {
      svc.change([&] { svc.respondGate = true; });
      ASSERT_TRUE(svc.waitFor([&] { return svc.answers.size() == 3; }));
      ASSERT_TRUE(eventually([&] { return client->Status().Pending == 0; }));
      for (const char* id : {"a", "b", "c"}) {
        auto raw = svc.locked([&] { return svc.answers[id]; });
        EXPECT_EQ(decodeAnswer(raw).body, std::string(10 * 1024 * 1024, *id)) << id;
      }
    } else {
      expectStoppedWithNothingPosted(run, *client, svc);
    }
  }
}

// Which responder answers, for every row of the choice: no PHP, PHP present but not ready, PHP
// ready. "static" answers must equal what the static responder gives for the same request.
TEST(Relay, ResponderChoice) {
  test::TempDir site;
  test::writeFile(site.path() / "style.css", "body{}");
  test::writeFile(site.path() / "page.html", "<p>hi</p>");
  test::writeFile(site.path() / ".env", "SECRET=1");
  test::writeFile(site.path() / "dump.sql", "select 1;");
  test::writeFile(site.path() / "data" / ".htaccess", "Require all denied\n");
  test::writeFile(site.path() / "data" / "pages" / "start.txt", "raw page");

  struct Case {
    Req req;
    bool fromPHP;
    std::string phpBody = "";   // the fake's answer text when fromPHP
    int wantStatus = 0;         // checked when not zero
    bool screened = false;      // refused before PHP, by the policy alone
    std::string staticAs = "";  // the method the static responder answered for, when another
  };
  struct Setup {
    const char* name;
    bool withPHP, ready, sensitive;
    std::vector<Case> cases;
  };
  const std::vector<Setup> setups = {
      {"no php",
       false,
       false,
       true,
       {
           {{"a", "GET", "/style.css"}, false, "", 200},
           {{"b", "POST", "/x.php"}, false, "", 405},
           {{"c", "GET", "/dump.sql"}, false, "", 403},  // extended blocking passed on
           {{"d", "GET", "/index.php"}, false, "", 403},
       }},
      {"php not ready",
       true,
       false,
       false,
       {
           {{"a", "GET", "/index.php"}, false, "", 403},
           {{"b", "POST", "/page.html"}, false, "", 405},
       }},
      {"php ready",
       true,
       true,
       false,
       {
           {{"a", "GET", "/style.css"}, false, "", 200},
           {{"b", "HEAD", "/page.html"}, false, "", 200},
           {{"c", "GET", "/missing.html"}, true, "php GET /missing.html q= body="},
           // A policy refusal is final: PHP is not asked for what the responder refused.
           {{"d", "GET", "/.env"}, false, "", 403},
           // Nor is it asked for what the policy refuses whatever the file: a sensitive name, a
           // folder its own rules deny, a link out of the folder.
           {{"j", "POST", "/.env"}, false, "", 403, true},
           {{"k", "GET", "/data/pages/start.txt"}, false, "", 403},
           {{"l", "POST", "/data/pages/start.txt"}, false, "", 403, true},
           {{"m", "GET", "/data/missing.php"}, false, "", 403, true},
           {{"n", "GET", "/data.php"}, true, "php GET /data.php q= body="},
           // A form posted to a plain file gets the file, from the static responder.
           {{"e", "POST", "/page.html"}, false, "", 200, false, "GET"},
           {{"f", "get", "/style.css"}, true, "php get /style.css q= body="},
           {{"g", "GET", "/index.php", "a=1"}, true, "php GET /index.php q=a=1 body="},
           {{"h", "POST", "/form.php", "", "aGVsbG8="}, true, "php POST /form.php q= body=hello"},
           {{"i", "PUT", "/form.php", "", "%%%"}, true, "php PUT /form.php q= body="},
       }},
  };

  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.name);
    Service svc;
    auto opts = optionsFor(svc, pathString(site.path()));
    opts.Gate.Sensitive = setup.sensitive;
    if (setup.withPHP) {
      auto php = std::make_shared<FakePHP>();
      php->ready = setup.ready;
      opts.PHP = php;
    }
    auto client = tunnel::New(opts);
    std::vector<Req> reqs;
    for (const auto& c : setup.cases) reqs.push_back(c.req);
    svc.queuePoll({200, pollBody(reqs)});
    Running run(client);
    ASSERT_TRUE(svc.waitFor([&] { return svc.answers.size() == setup.cases.size(); }));

    for (const auto& c : setup.cases) {
      SCOPED_TRACE(c.req.method + " " + c.req.path);
      auto got = decodeAnswer(svc.locked([&] { return svc.answers[c.req.id]; }));
      if (c.wantStatus) {
        EXPECT_EQ(got.status, c.wantStatus);
      }
      if (c.fromPHP) {
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.headers["X-Upstream"], "php");
        EXPECT_EQ(got.body, c.phpBody);
      } else if (c.screened) {
        EXPECT_EQ(got.body, "forbidden\n");
      } else {
        serve::Options so;
        so.Root = pathString(site.path());
        so.ExtendedBlock = setup.sensitive;
        auto want = serve::Serve(
            {c.staticAs.empty() ? c.req.method : c.staticAs, c.req.path, {{"Accept", "*/*"}}}, so);
        EXPECT_EQ(got.status, want.Status);
        EXPECT_EQ(got.headers, want.Headers);
        EXPECT_EQ(got.body, want.Body);
      }
    }
  }
}

// The request log names who answered from the responder each answer carries, never from its text:
// an application's own 502 that reads like the proxy's failure is still PHP's.
TEST(Relay, RequestLogNamesWhoAnswered) {
  test::TempDir site;
  test::writeFile(site.path() / "style.css", "body{}");
  test::writeFile(site.path() / ".env", "SECRET=1");
  auto php = std::make_shared<FakePHP>();
  php->answer = [](const std::string& path) {
    if (path == "/app.php") return serve::textAnswer(200, "hello", serve::Responder::PHP);
    if (path == "/busy.php")
      return serve::textAnswer(502, "php upstream busy", serve::Responder::PHP);
    if (path == "/guarded.php") return serve::textAnswer(403, "no", serve::Responder::Refused);
    return serve::textAnswer(502, "anything", serve::Responder::Error);
  };
  const std::vector<std::pair<Req, std::string>> cases = {
      {{"a", "GET", "/style.css"}, "static"},    {{"b", "GET", "/.env"}, "refused"},
      {{"c", "GET", "/app.php"}, "php"},         {{"d", "GET", "/busy.php"}, "php"},
      {{"e", "GET", "/guarded.php"}, "refused"}, {{"f", "GET", "/gone.php"}, "error"},
  };
  for (bool withPHP : {false, true}) {
    SCOPED_TRACE(withPHP ? "php ready" : "no php");
    Service svc;
    auto opts = optionsFor(svc, pathString(site.path()));
    opts.Requests = std::make_shared<tunnel::RequestLog>();
    if (withPHP) opts.PHP = php;
    // The PHP scripts go to PHP, the rest to the static responder.
    auto inRun = [&](const Req& req) { return req.path.ends_with(".php") == withPHP; };
    std::vector<Req> reqs;
    for (const auto& [req, by] : cases) {
      if (inRun(req)) reqs.push_back(req);
    }
    svc.queuePoll({200, pollBody(reqs)});
    Running run(tunnel::New(opts));
    ASSERT_TRUE(eventually([&] { return opts.Requests->Since(0).Records.size() == reqs.size(); }));
    std::map<std::string, std::string> got;
    for (const auto& rec : opts.Requests->Since(0).Records) {
      got[rec.Path] = std::string(tunnel::responderName(rec.By));
    }
    for (const auto& [req, by] : cases) {
      if (inRun(req)) {
        EXPECT_EQ(got[req.path], by) << req.path;
      }
    }
  }
}

// The posted answer, byte for byte: member order, escaping, an empty body; and a large binary body
// that survives the trip.
TEST(Relay, AnswerWireForm) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);

  Service svc;
  auto php = std::make_shared<FakePHP>();
  php->answer = [&](const std::string& path) {
    serve::Answer r;
    if (path == "/empty") {
      r.Status = 204;
      r.Headers = {{"X-A", "<b>&"}, {"X-Bad", "\xff"}, {"Content-Type", "text/plain"}};
    } else {
      r.Status = 200;
      r.Body = big;
    }
    return r;
  };
  auto opts = optionsFor(svc);
  opts.PHP = php;
  auto client = tunnel::New(opts);
  svc.queuePoll({200, pollBody({{"w<1\"", "POST", "/empty"}, {"big", "POST", "/big"}})});
  Running run(client);
  ASSERT_TRUE(svc.waitFor([&] { return svc.answers.size() == 2; }));

  svc.locked([&] {
    EXPECT_EQ(svc.answers["w<1\""],
              R"({"id":"w\u003c1\"","status":204,"headers":{"Content-Type":"text/plain",)"
              R"("X-A":"\u003cb\u003e\u0026","X-Bad":")"
              "\xEF\xBF\xBD"
              R"("},"body_b64":""})");
    const std::string& raw = svc.answers["big"];
    EXPECT_EQ(raw.rfind(R"({"id":"big","status":200,"headers":{},"body_b64":")", 0), 0u);
  });
  auto got = decodeAnswer(svc.locked([&] { return svc.answers["big"]; }));
  EXPECT_EQ(got.body, big);
}

// A post that fails once is retried after the pause and logs nothing; one that fails twice logs
// one line with both errors and is not tried a third time.
TEST(Relay, RespondRetry) {
  test::TempDir site;
  test::writeFile(site.path() / "style.css", "body{}");
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    Service svc;
    svc.change([&] { svc.respondFailures = failures; });
    auto client = tunnel::New(optionsFor(svc, pathString(site.path())));
    svc.queuePoll({200, pollBody({{"a", "GET", "/style.css"}})});
    Running run(client);
    ASSERT_TRUE(svc.waitFor([&] { return svc.respondTimes.size() == 2; }));
    ASSERT_TRUE(eventually([&] { return client->Status().Pending == 0; }));

    svc.locked([&] {
      EXPECT_EQ(svc.respondTimes.size(), 2u);
      EXPECT_GE(ms(svc.respondTimes[1] - svc.respondTimes[0]), 28);
      std::vector<std::string> respondLines;
      for (const auto& l : svc.logs) {
        if (l.starts_with("tunnel: respond")) respondLines.push_back(l);
      }
      if (failures == 1) {
        EXPECT_EQ(svc.answers.count("a"), 1u);
        EXPECT_TRUE(respondLines.empty());
      } else {
        EXPECT_TRUE(svc.answers.empty());
        ASSERT_EQ(respondLines.size(), 1u);
        EXPECT_EQ(respondLines[0],
                  "tunnel: respond GET /style.css -> 200 failed: server returned 500: nope1 "
                  "(retry: server returned 500: nope2)");
      }
    });
  }
}

// Cancelling wherever the relay waits makes Run return promptly, silently, with the context's
// error.
TEST(Relay, CancelIsPrompt) {
  struct Case {
    const char* name;
    std::function<void(Service&, tunnel::Timing&)> setup;
    std::function<bool(Service&)> reached;  // under the service lock
  };
  test::TempDir site;
  test::writeFile(site.path() / "style.css", "body{}");
  const std::vector<Case> cases = {
      {"held poll", [](Service& s, tunnel::Timing&) { s.pollHold = 30s; },
       [](Service& s) { return !s.polls.empty(); }},
      {"backoff wait",
       [](Service& s, tunnel::Timing& t) {
         s.pollDefault = {502, "bad gateway"};
         s.pollHold = 0ms;
         t.backoffStart = 30s;
       },
       [](Service& s) { return !s.logs.empty(); }},
      {"respond retry wait",
       [](Service& s, tunnel::Timing& t) {
         s.respondFailures = 1;
         s.pollScript.push_back({200, pollBody({{"a", "GET", "/style.css"}})});
         t.respondRetry = 30s;
       },
       [](Service& s) { return s.respondTimes.size() == 1; }},
      {"respond in flight",
       [](Service& s, tunnel::Timing&) {
         s.respondGate = false;
         s.pollScript.push_back({200, pollBody({{"a", "GET", "/style.css"}})});
       },
       [](Service& s) { return s.respondTimes.size() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    auto timing = quickTiming();
    svc.change([&] { c.setup(svc, timing); });
    auto client = tunnel::New(optionsFor(svc, pathString(site.path()), timing));
    Running run(client);
    ASSERT_TRUE(svc.waitFor([&] { return c.reached(svc); }));
    std::this_thread::sleep_for(20ms);  // let the relay settle into its wait
    size_t linesBefore = svc.locked([&] { return svc.logs.size(); });

    // Each wait above is 30 s long: ending well before that is ending at once.
    auto took = run.stop();
    EXPECT_LT(ms(took), kPromptMs);
    ASSERT_FALSE(run.result());
    EXPECT_EQ(run.result().error().message(), "context canceled");
    EXPECT_EQ(client->Status().Pending, 0);
    svc.locked([&] { EXPECT_EQ(svc.logs.size(), linesBefore); });
  }
}

// One heartbeat: which replies count as success, what is sent, and what is logged.
TEST(Heartbeat, Replies) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    const char* logLine;  // expected when !ok; empty: compare with the returned error only
  };
  const Case cases[] = {
      {204, "", true, ""},
      {200, "", true, ""},
      {200, R"({"server_time":"2024-01-01T00:00:00Z","x":1})", true, ""},
      {200, "null", true, ""},
      {200, "[]", false, ""},
      {503, "  maintenance\n", false, "tunnel: heartbeat failed: server returned 503: maintenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    Service svc;
    svc.change([&] { svc.heartbeatReply = {c.status, c.body}; });
    auto client = tunnel::New(optionsFor(svc));
    auto before = std::chrono::system_clock::now();
    auto r = client->HeartbeatOnce(Context::background());
    EXPECT_EQ(bool(r), c.ok);
    auto st = client->Status();
    svc.locked([&] {
      ASSERT_EQ(svc.heartbeats.size(), 1u);
      EXPECT_EQ(svc.heartbeats[0], R"({"projects":["site"]})");
      if (c.ok) {
        EXPECT_TRUE(svc.logs.empty());
        ASSERT_TRUE(st.LastHeartbeat);
        EXPECT_GE(*st.LastHeartbeat, before);
        EXPECT_TRUE(st.Online);
      } else {
        ASSERT_EQ(svc.logs.size(), 1u);
        EXPECT_EQ(svc.logs[0], "tunnel: heartbeat failed: " + r.error().message());
        if (*c.logLine) {
          EXPECT_EQ(svc.logs[0], c.logLine);
        }
        EXPECT_FALSE(st.LastHeartbeat);
        EXPECT_FALSE(st.Online);
      }
    });
  }
}

// The first beat goes out at once, the next one a period later; each failure is logged once.
// A long period and two beats: the first beat's bound leaves seconds for a loaded machine and
// still tells "at once" from "after the first tick".
TEST(Heartbeat, LoopKeepsRhythm) {
  Service svc;
  svc.change([&] { svc.heartbeatReply = {500, "hb down"}; });
  auto timing = quickTiming();
  timing.heartbeatEvery = 2000ms;
  auto client = tunnel::New(optionsFor(svc, "", timing));
  auto t0 = Clock::now();
  Running run(client);
  ASSERT_TRUE(svc.waitFor([&] { return svc.heartbeatTimes.size() >= 2; }));
  ASSERT_TRUE(svc.waitFor([&] { return svc.logs.size() >= 2; }));
  run.stop();

  svc.locked([&] {
    EXPECT_LT(ms(svc.heartbeatTimes[0] - t0), 2000);  // not after a first tick
    // The next beat is due a period after the first; a loaded machine only makes arrivals later,
    // so the bounds are on the schedule: never early, and no tick skipped.
    auto since = ms(svc.heartbeatTimes[1] - t0);
    EXPECT_GE(since, 2000 - 50);
    EXPECT_LT(since, 4000);
    for (const auto& l : svc.logs) {
      EXPECT_EQ(l, "tunnel: heartbeat failed: server returned 500: hb down");
    }
    EXPECT_GE(svc.logs.size() + 1, svc.heartbeatTimes.size());
  });
}

// The link counts as up while a poll or a heartbeat succeeded within the window.
TEST(Status, OnlineWindow) {
  Service svc;
  auto timing = quickTiming();
  // Long enough that the status read right after a good poll or beat still falls inside it on a
  // loaded machine.
  timing.onlineWindow = 1000ms;
  timing.backoffStart = 30s;  // after the first failure no further poll
  svc.change([&] {
    svc.pollScript.push_back({200, R"({"requests":null})"});
    svc.pollDefault = {500, "down"};
    svc.pollHold = 0ms;
    svc.heartbeatReply = {500, "down"};
  });
  auto client = tunnel::New(optionsFor(svc, "", timing));

  auto fresh = client->Status();
  EXPECT_FALSE(fresh.Online);
  EXPECT_FALSE(fresh.LastHeartbeat);
  EXPECT_EQ(fresh.Pending, 0);

  Running run(client);
  ASSERT_TRUE(svc.waitFor([&] { return svc.polls.size() >= 2; }));
  auto goodPoll = svc.locked([&] { return svc.polls[0]; });
  EXPECT_TRUE(client->Status().Online);  // the good poll, though the heartbeat failed
  ASSERT_TRUE(eventually([&] { return !client->Status().Online; }, 10s));
  EXPECT_GE(ms(Clock::now() - goodPoll), 1000);

  // A heartbeat alone brings it back, for the same window.
  svc.change([&] { svc.heartbeatReply = {204, ""}; });
  auto hb = Clock::now();
  ASSERT_TRUE(client->HeartbeatOnce(Context::background()));
  auto st = client->Status();
  EXPECT_TRUE(st.Online);
  EXPECT_TRUE(st.LastHeartbeat);
  ASSERT_TRUE(eventually([&] { return !client->Status().Online; }, 10s));
  EXPECT_GE(ms(Clock::now() - hb), 1000);
  EXPECT_TRUE(client->Status().LastHeartbeat);  // kept after it went stale
}

// ---- secrets on both roads ----------------------------------------------------------------------

namespace {

// The road through PHP as the daemon builds it: the real built-in server with the router.
class RealUpstream : public tunnel::Upstream {
 public:
  explicit RealUpstream(std::shared_ptr<php::Runtime> rt) : rt_(std::move(rt)) {}
  bool Ready() const override { return !rt_->Stopped(); }
  serve::Answer Handle(const Context& ctx, const std::string& method, const std::string& path,
                       const std::string& query, const tunnel::HeaderMap& headers,
                       std::string body) override {
    return rt_->Handle(ctx, method, path, query, headers, body);
  }

 private:
  std::shared_ptr<php::Runtime> rt_;
};

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The .htaccess file of an installed application, when the system has it.
std::string installed(const char* path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) ? readText(path) : std::string();
}

// The data folder's rules as a file-sync server writes them for both server generations.
constexpr std::string_view kSyncDataRules = R"(# Section for Apache 2.4 to 2.6
<IfModule mod_authz_core.c>
  Require all denied
</IfModule>
<IfModule mod_access_compat.c>
  Order Allow,Deny
  Deny from all
  Satisfy All
</IfModule>

# Section for Apache 2.2
<IfModule !mod_authz_core.c>
  <IfModule !mod_access_compat.c>
    <IfModule mod_authz_host.c>
      Order Allow,Deny
      Deny from all
    </IfModule>
    Satisfy All
  </IfModule>
</IfModule>

# Section for Apache 2.2 to 2.6
<IfModule mod_autoindex.c>
  IndexIgnore *
</IfModule>
)";

// A site that holds what real applications and a published home folder hold: every file whose
// contents hold "SECRET" must be refused on both roads, the rest served.
struct SecretSite {
  fs::path root;
  std::vector<std::string> secret, open;

  explicit SecretSite(const fs::path& r) : root(r) {
    auto put = [&](const std::string& rel, std::string body, bool isSecret) {
      test::writeFile(root / fsPath(rel), body);
      (isSecret ? secret : open).push_back("/" + rel);
    };
    // A wiki: its data, configuration and libraries are protected by their own rules only.
    auto rules = [&](const std::string& folder, std::string text, const char* fallback) {
      if (text.empty()) text = fallback;
      test::writeFile(root / fsPath(folder) / ".htaccess", text);
    };
    const char* denied =
        "<IfModule mod_authz_core.c>\n  Require all denied\n</IfModule>\n"
        "<IfModule !mod_authz_core.c>\n  Order allow,deny\n  Deny from all\n"
        "</IfModule>\n";
    rules("wiki", installed("/usr/share/dokuwiki/.htaccess"),
          "<Files ~ \"^([\\._]ht|README$|VERSION$|COPYING$)\">\n  Require all denied\n</Files>\n");
    rules("wiki/data", installed("/var/lib/dokuwiki/data/.htaccess"), denied);
    rules("wiki/conf", installed("/etc/dokuwiki/.htaccess"), denied);
    rules("wiki/inc", installed("/usr/share/dokuwiki/inc/.htaccess"), denied);
    put("wiki/data/meta/_htcookiesalt2", "SECRET salt", true);
    put("wiki/data/pages/private/plan.txt", "SECRET page", true);
    put("wiki/data/attic/start.1700000000.txt.gz", "SECRET old revision", true);
    put("wiki/data/index/page.idx", "SECRET index", true);
    put("wiki/conf/users.auth.php", "SECRET users", true);
    put("wiki/conf/local.php", "<?php // SECRET conf", true);
    put("wiki/inc/init.php", "<?php // SECRET lib", true);
    put("wiki/VERSION", "SECRET version", true);
    put("wiki/lib/tpl/style.css", "body{}", false);
    // A file-sync server's data folder.
    test::writeFile(root / "cloud-data" / ".htaccess", std::string(kSyncDataRules));
    put("cloud-data/admin/files/photo.jpg", "SECRET photo", true);
    put("cloud-data/cloud.log", "SECRET log", true);
    // A blog's plugin folder that lets only its own scripts and styles out, and a shop's uploads.
    rules("blog/plugins/antispam",
          installed("/usr/share/wordpress/wp-content/plugins/akismet/.htaccess"),
          "Require all denied\n<FilesMatch \"^(akismet\\.js|akismet\\.css)$\">\n"
          "  Require all granted\n</FilesMatch>\n");
    put("blog/plugins/antispam/readme.txt", "SECRET readme", true);
    put("blog/plugins/antispam/class.akismet.php", "<?php // SECRET plugin", true);
    put("blog/plugins/antispam/_inc/akismet.js", "var a;", false);
    rules("blog/uploads/shop_uploads", "deny from all\n", "");
    put("blog/uploads/shop_uploads/order-17.pdf", "SECRET order", true);
    rules("blog/uploads/forms",
          "<FilesMatch \"\\.(?:php|phtml)$\">\nRequire all denied\n"
          "</FilesMatch>\n",
          "");
    put("blog/uploads/forms/shell.php", "<?php echo 'SECRET ran';", true);
    put("blog/uploads/forms/form.png", "png", false);
    // Backups and copies of configuration files, and dumps.
    for (const char* name :
         {"wp-config.php.bak", "wp-config.php~", ".wp-config.php.swp", "wp-config.old",
          "wp-config.txt", "wp-config.php.save", "wp-config.php.1", "wp-config.php.dist",
          "backup.sql", "backup.sql.gz", ".env.local", ".env.production", "lib/db.inc",
          "tools/app.phar", "blog/debug.log"}) {
      put(name, "SECRET DB_PASSWORD", true);
    }
    // A home folder: the program's own files and the user's credentials.
    for (const char* name :
         {"home/.config/wendlo/config.json", "home/.config/wendlo/.wendlo-key",
          "home/.config/wendlo/php-router.php", "home/.config/wendlo/accepted-release.json",
          "home/.aws/credentials", "home/.kube/config", "home/.pgpass", "home/.docker/config.json",
          "home/.bash_history", "home/.gnupg/pubring.kbx", "home/.git-credentials",
          "home/AppData/Roaming/Wendlo/config.json"}) {
      put(name, "SECRET credential", true);
    }
    put("home/public/index.html", "home page", false);
    put("index.html", "front", false);
  }
};

// The answers to `reqs` from one client.
std::map<std::string, Decoded> relayAll(const fs::path& root,
                                        std::shared_ptr<tunnel::Upstream> upstream,
                                        const std::vector<Req>& reqs) {
  Service svc;
  auto opts = optionsFor(svc, pathString(root));
  opts.Gate.Sensitive = true;
  opts.PHP = std::move(upstream);
  auto client = tunnel::New(opts);
  for (std::size_t i = 0; i < reqs.size(); i += 32) {
    std::vector<Req> batch(
        reqs.begin() + static_cast<std::ptrdiff_t>(i),
        reqs.begin() + static_cast<std::ptrdiff_t>(std::min(i + 32, reqs.size())));
    svc.queuePoll({200, pollBody(batch)});
  }
  Running run(client);
  EXPECT_TRUE(svc.waitFor([&] { return svc.answers.size() == reqs.size(); }, 60s));
  std::map<std::string, Decoded> out;
  svc.locked([&] {
    for (const auto& [id, raw] : svc.answers) out[id] = decodeAnswer(raw);
  });
  return out;
}

}  // namespace

// One table, both roads: the static responder alone, and with PHP ready (where every method
// reaches PHP for what the static responder does not answer).
TEST(Relay, SecretsStayPrivateOnBothRoads) {
  test::TempDir dir;
  SecretSite site(dir.path() / "site");
  std::vector<Req> reqs;
  std::map<std::string, std::pair<std::string, bool>> what;  // id -> path, secret
  int n = 0;
  for (bool isSecret : {true, false}) {
    for (const auto& p : isSecret ? site.secret : site.open) {
      for (const char* method : {"GET", "POST"}) {
        std::string id = fmt::format("q{}", n++);
        reqs.push_back({id, method, p});
        what[id] = {p, isSecret};
      }
    }
  }

  struct Road {
    const char* name;
    std::shared_ptr<php::Runtime> rt;
  };
  std::vector<Road> roads = {{"static", nullptr}};
  if (auto bin = platform::lookPath("php")) {
    auto rt = php::Start(Context::background(), *bin, pathString(site.root),
                         pathString(dir.path() / "cfg"), true);
    ASSERT_TRUE(rt) << rt.error().message();
    roads.push_back({"php", *rt});
  }
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    auto got =
        relayAll(site.root, road.rt ? std::make_shared<RealUpstream>(road.rt) : nullptr, reqs);
    for (const auto& r : reqs) {
      const auto& [path, isSecret] = what[r.id];
      SCOPED_TRACE(r.method + " " + path);
      const Decoded& a = got[r.id];
      EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << "leaked: " << a.body;
      if (r.method == "POST" && !road.rt) {
        EXPECT_EQ(a.status, 405) << a.body;  // the static responder answers GET and HEAD only
      } else if (isSecret) {
        EXPECT_EQ(a.status, 403) << a.body;
      } else {
        EXPECT_EQ(a.status, 200) << a.body;
      }
    }
  }
  if (roads.size() == 1) {
    GTEST_SKIP() << "the static road passed; the road through PHP needs a php executable on the "
                    "search path (a Linux PHP started through Wine cannot be contained)";
  }
}

// A file swapped again and again for a link to a private file outside the folder (as an account
// that may write into the folder can do) is never answered with the private file's contents,
// whichever road the request takes. The swaps run while the requests do; the number of requests
// bounds the test, not a time.
TEST(Relay, SwappedLinkNeverLeaks) {
  test::TempDir dir;
  const fs::path root = dir.path() / "site", outside = dir.path() / "private";
  test::writeFile(root / "race.txt", "public\n");
  test::writeFile(outside / "key.txt", "SECRET\n");
  std::error_code ec;
  fs::create_symlink(outside / "key.txt", dir.path() / "probe", ec);
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();

  std::shared_ptr<php::Runtime> rt;
  if (auto bin = platform::lookPath("php")) {
    auto started = php::Start(Context::background(), *bin, pathString(root),
                              pathString(dir.path() / "cfg"), true);
    ASSERT_TRUE(started) << started.error().message();
    rt = *started;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::jthread swapper([&] {
    while (!stop) {
      std::error_code e;
      fs::remove(root / ".link", e);
      fs::create_symlink(outside / "key.txt", root / ".link", e);
      fs::rename(root / ".link", root / "race.txt", e);
      test::writeFile(root / ".file", "public\n");
      fs::rename(root / ".file", root / "race.txt", e);
      ++swaps;
    }
  });
  std::vector<Req> reqs;
  for (int i = 0; i < 1000; ++i) {
    reqs.push_back({fmt::format("r{}", i), i % 4 == 3 ? "POST" : "GET", "/race.txt"});
  }
  auto got = relayAll(root, rt ? std::make_shared<RealUpstream>(rt) : nullptr, reqs);
  stop = true;
  swapper.join();
  int served = 0, leaked = 0;
  for (const auto& [id, a] : got) {
    if (a.body.find("SECRET") != std::string::npos) ++leaked;
    if (a.status == 200 && a.body == "public\n") ++served;
  }
  EXPECT_EQ(leaked, 0) << "of " << got.size() << " answers, " << swaps << " swaps";
  EXPECT_GT(served, 0);
  if (!rt) GTEST_SKIP() << "no php on the search path: only the static road was raced";
}

// The link status follows the calls: a failed poll shows its text, since when and the next retry
// at once (inside the online window too); a good poll clears them and says when it came back.
// Two refusals in a row mark the device refused; once the ordinary back-off has reached its cap,
// a refused device waits the long back-off, and a wake-up ends that wait at once.
TEST(Link, StatusFollowsFailuresRefusalAndWake) {
  Service svc;
  auto timing = quickTiming();
  timing.refusedBackoff = 60s;
  timing.heartbeatEvery = 60s;
  auto client = tunnel::New(optionsFor(svc, "", timing));
  Running run(client);
  ASSERT_TRUE(svc.waitFor([&] { return svc.polls.size() >= 2; }));
  EXPECT_EQ(client->Status().LinkError, "");
  EXPECT_FALSE(client->Status().ErrorSince);

  svc.change([&] { svc.pollScript.push_back({503, "busy"}); });
  ASSERT_TRUE(eventually([&] { return !client->Status().LinkError.empty(); }, 10s));
  {
    auto st = client->Status();
    EXPECT_EQ(st.LinkError, "server returned 503: busy");
    EXPECT_TRUE(st.Online);  // the window rule is unchanged
    EXPECT_TRUE(st.ErrorSince);
    EXPECT_FALSE(st.Refused);
  }
  ASSERT_TRUE(eventually([&] { return client->Status().LinkError.empty(); }, 10s));
  EXPECT_TRUE(client->Status().BackAt);
  EXPECT_FALSE(client->Status().ErrorSince);
  EXPECT_FALSE(client->Status().RetryAt);

  // Refused on every call: after the ordinary waits (20, 40, 80 ms) the long one.
  svc.change([&] {
    svc.pollDefault = {401, R"({"error":"unknown device"})"};
    svc.heartbeatReply = {401, R"({"error":"unknown device"})"};
  });
  ASSERT_TRUE(svc.waitFor([&] {
    return std::any_of(svc.logs.begin(), svc.logs.end(),
                       [](const std::string& l) { return l.ends_with("(retry in 1m0s)"); });
  }));
  auto st = client->Status();
  EXPECT_TRUE(st.Refused);
  ASSERT_TRUE(st.RetryAt);
  EXPECT_GT(*st.RetryAt - std::chrono::system_clock::now(), 30s);
  const auto polls = svc.locked([&] { return svc.polls.size(); });
  const auto beats = svc.locked([&] { return svc.heartbeats.size(); });

  // The user's "retry now": the next poll and a heartbeat go out at once.
  svc.change([&] {
    svc.pollDefault = {200, R"({"requests":[]})"};
    svc.heartbeatReply = {200, ""};
  });
  client->Wake("retry requested");
  ASSERT_TRUE(
      svc.waitFor([&] { return svc.polls.size() > polls && svc.heartbeats.size() > beats; }));
  ASSERT_TRUE(eventually([&] { return client->Status().LinkError.empty(); }, 10s));
  EXPECT_FALSE(client->Status().Refused);
  run.stop();
}

// A wake-up cuts a poll held on an old connection: the next poll starts at once, on a new
// connection, and nothing is logged as a failure.
TEST(Link, WakeCutsAHeldPoll) {
  Service svc;
  svc.change([&] { svc.pollHold = 30s; });
  auto client = tunnel::New(optionsFor(svc));
  Running run(client);
  ASSERT_TRUE(svc.waitFor([&] { return svc.polls.size() >= 1; }));
  // Only a poll that has been held a while is cut (one just started is already on a new
  // connection).
  std::this_thread::sleep_for(1200ms);
  // A network change while every call succeeds leaves the poll alone: a request may be on it.
  client->Wake("network changed", false);
  EXPECT_FALSE(svc.waitFor([&] { return svc.polls.size() >= 2; }, 600ms));
  std::this_thread::sleep_for(600ms);  // past the coalescing of wake-ups
  client->Wake("system resumed");
  EXPECT_TRUE(svc.waitFor([&] { return svc.polls.size() >= 2; }, 10s));
  EXPECT_EQ(client->Status().LinkError, "");
  svc.locked([&] {
    for (const auto& l : svc.logs) EXPECT_EQ(l.find("poll error"), std::string::npos) << l;
  });
  svc.change([&] { svc.pollHold = 50ms; });
  run.stop();
}
