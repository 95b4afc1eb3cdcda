#include "platform/http/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "httpd/httpd.hpp"

#ifndef _WIN32
#include "platform/http/http_client_posix.hpp"
#endif

namespace wendlo::platform {
namespace {

using namespace std::chrono_literals;

// Lets a handler hold its reply until the test releases it (or a safety limit passes), so that
// the server can always be stopped.
class Gate {
 public:
  // Announces itself before waiting, so waitHeld can wake. The outcome of the wait is ignored:
  // after 10 s the handler simply goes on and replies.
  void hold() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  // Works whichever side comes first, because the count is checked before sleeping. False means no
  // handler arrived within the limit.
  bool waitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }
  // The gate is not closed again, so a hold that comes later returns at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  // Counts arrivals and is not lowered when a hold ends.
  int waiting_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which is read back below to build base_.
    auto s = httpd::Server::listen("127.0.0.1", 0,
                                   [this](const httpd::Request& r) { return handle(r); });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    // A call that timed out or was cancelled can leave its handler in hold; opening first lets it
    // return instead of sitting out its 10 s.
    gate_.open();
    // TearDown also runs when SetUp failed, and then there is no server to stop.
    if (server_) server_->stop();
  }

  httpd::Response handle(const httpd::Request& r) {
    std::string path(r.path());
    if (path == "/echo") {
      httpd::Response resp;
      resp.status = 201;
      // Echoes the request as method|body|name=value;... so a PATCH with body "p" starts
      // "PATCH|p|". The headers come last so that a test can cut off the known start and search
      // them alone.
      std::string seen = r.method + "|" + r.body + "|";
      for (const auto& [k, v] : r.headers) seen += k + "=" + v + ";";
      resp.body = seen;
      // The two names are interleaved, so the client has to keep repeats that are not next to each
      // other.
      resp.headers = {
          {"X-Multi", "one"}, {"Set-Cookie", "a=1"}, {"X-Multi", "two"}, {"Set-Cookie", "b=2"}};
      return resp;
    }
    if (path == "/bytes") {
      // The whole query is the size: /bytes?11 answers eleven bytes.
      return httpd::Response::text(200, std::string(std::stoul(std::string(r.query())), 'x'));
    }
    if (path == "/redirect") {
      httpd::Response resp;
      resp.status = 302;
      resp.headers = {{"Location", "/final"}};
      return resp;
    }
    if (path == "/final") return httpd::Response::text(200, "final " + r.method);
    if (path == "/hold") {
      gate_.hold();
      return httpd::Response::text(200, "late");
    }
    if (path == "/id") return httpd::Response::text(200, std::string(r.query()));
    return httpd::Response::text(404, "not found");
  }

  Result<HttpResponse> get(HttpClient& c, const std::string& path, std::size_t limit = 1 << 20,
                           const Context& ctx = Context::background()) {
    return c.send(ctx, {.method = "GET", .url = base_ + path}, limit);
  }

  // Members are destroyed in reverse order, gate_ before server_, so the server has to be stopped
  // in TearDown while its handler can still use the gate.
  std::unique_ptr<httpd::Server> server_;
  std::string base_;
  Gate gate_;
};

// Joins the values in list order, each followed by a comma, as in "one,two,". Names are compared
// exactly, including case.
std::string collect(const HeaderList& h, std::string_view name) {
  std::string out;
  for (const auto& [k, v] : h) {
    if (k == name) out += v + ",";
  }
  return out;
}

TEST_F(HttpClientTest, SendsMethodBodyAndHeadersAndKeepsRepeatedReplyHeaders) {
  auto c = HttpClient::create({});
  struct Case {
    std::string method;
    // A view, so the text must outlive the loop, as big and the literals do. With nullopt no body
    // is set and the Content-Length check is skipped.
    std::optional<std::string_view> body;
    std::string wantPrefix;
  };
  const std::string big(300 * 1024, 'b');  // large enough to tempt an "Expect: 100-continue"
  for (const Case& tc : std::vector<Case>{{"GET", std::nullopt, "GET||"},
                                          {"POST", "{\"a\":1}", "POST|{\"a\":1}|"},
                                          {"PATCH", "p", "PATCH|p|"},
                                          {"POST", big, "POST|" + big + "|"}}) {
    SCOPED_TRACE(tc.method);
    HttpRequest req{.method = tc.method,
                    .url = base_ + "/echo?q=1",
                    .headers = {{"X-Token", "abc"}, {"X-Dup", "1"}, {"X-Dup", "2"}},
                    .body = tc.body};
    auto r = c->send(Context::background(), req, 1 << 20);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_FALSE(r->exceeded);
    ASSERT_TRUE(r->body.starts_with(tc.wantPrefix)) << r->body.substr(0, 200);
    // Only the headers remain, so text in the body cannot satisfy or upset the searches below.
    std::string seen = r->body.substr(tc.wantPrefix.size());
    EXPECT_NE(seen.find("X-Token=abc;"), std::string::npos) << seen;
    EXPECT_NE(seen.find("X-Dup=1;X-Dup=2;"), std::string::npos) << seen;
    // Nothing the caller did not ask for: no content type of the client's own, no Accept, no
    // Expect handshake.
    EXPECT_EQ(seen.find("Content-Type"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Accept"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Expect"), std::string::npos) << seen;
    if (tc.body) {
      // The closing ";" makes the number match whole: a body of 7 bytes needs "Content-Length=7;",
      // which "Content-Length=70;" does not contain.
      EXPECT_NE(seen.find("Content-Length=" + std::to_string(tc.body->size()) + ";"),
                std::string::npos)
          << seen;
    }
    EXPECT_EQ(collect(r->headers, "X-Multi"), "one,two,");
    EXPECT_EQ(collect(r->headers, "Set-Cookie"), "a=1,b=2,");
    // Lookup by name ignores case and gives the first of several values; an absent header reads as
    // empty.
    EXPECT_EQ(r->header("x-multi"), "one");
    EXPECT_EQ(r->header("absent"), "");
  }
}

TEST_F(HttpClientTest, BodyLimitKeepsExactlyTheLimit) {
  auto c = HttpClient::create({});
  struct Case {
    std::size_t size, limit;
    bool exceeded;
  };
  // The flag turns on one byte past the limit: 10 bytes at limit 10 are complete, 11 are cut to
  // 10. The last case is a reply far larger than its limit.
  for (const Case& tc : std::vector<Case>{{0, 10, false},
                                          {10, 10, false},
                                          {11, 10, true},
                                          {5 * 1024 * 1024, 5 * 1024 * 1024, false},
                                          {5 * 1024 * 1024 + 1, 5 * 1024 * 1024, true},
                                          {32 * 1024, 100, true}}) {
    SCOPED_TRACE(tc.size);
    auto r = get(*c, "/bytes?" + std::to_string(tc.size), tc.limit);
    // Going over the limit is not an error; the call succeeds with the part that was kept.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->exceeded, tc.exceeded);
    EXPECT_EQ(r->body.size(), std::min(tc.size, tc.limit));
  }
  // The connection that was cut short does not spoil the next call.
  auto r = get(*c, "/id?after");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "after");
}

// A large body is told in steps as it is read, ending at its whole size.
TEST_F(HttpClientTest, BodyProgressIsToldUpToTheWholeSize) {
  auto c = HttpClient::create({});
  std::vector<std::uint64_t> told;
  HttpRequest req{.url = base_ + "/bytes?" + std::to_string(3 * 1024 * 1024)};
  req.onBody = [&](std::uint64_t n) { told.push_back(n); };
  auto r = c->send(Context::background(), req, 8 << 20);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GE(told.size(), 2u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_LT(told.front(), told.back());
  EXPECT_EQ(told.back(), 3u * 1024 * 1024);
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAsked) {
  auto plain = HttpClient::create({});
  auto r = get(*plain, "/redirect");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/final");

  auto follow = HttpClient::create({.followRedirects = true});
  r = get(*follow, "/redirect");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final GET");
  // Only the final reply's headers are reported, so the redirect's Location must be gone.
  EXPECT_EQ(r->header("Location"), "");
}

TEST_F(HttpClientTest, TimeLimitsGiveDeadline) {
  struct Case {
    const char* name;
    // A ctxLimit of 0 means that the case runs without a context deadline.
    std::chrono::milliseconds clientLimit, ctxLimit;
  };
  // One limit at a time is the short one, 300 ms, so each case shows that this limit alone ends
  // the call.
  for (const Case& tc :
       {Case{"client limit", 300ms, 0ms}, Case{"context deadline", 15000ms, 300ms}}) {
    SCOPED_TRACE(tc.name);
    auto c = HttpClient::create({.timeout = tc.clientLimit});
    Context ctx = Context::background();
    // Does nothing unless withTimeout replaces it, so the call at the end of the loop works in
    // both cases.
    std::function<void()> cancel = [] {};
    if (tc.ctxLimit.count() > 0)
      std::tie(ctx, cancel) = Context::background().withTimeout(tc.ctxLimit);
    auto start = Clock::now();
    auto r = get(*c, "/hold", 1024, ctx);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Deadline)) << r.error().message();
    EXPECT_FALSE(r.error().is(ErrorKind::Canceled));
    // The lower bound shows that the call did wait, with 50 ms of slack for timers. The upper one
    // lies well below the gate's 10 s, so a late reply cannot explain the end.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    cancel();
  }
}

TEST_F(HttpClientTest, CancelWhileServerHoldsReturnsPromptly) {
  auto c = HttpClient::create({.timeout = 0ms});
  auto [ctx, cancel] = Context::background().withCancel();
  std::atomic<bool> finished{false};
  Result<HttpResponse> r = fail(Error("not run"));
  // Declared after what it captures, so it is joined before those locals go away, even when an
  // assertion returns early.
  std::jthread caller([&] {
    r = get(*c, "/hold", 1024, ctx);
    finished = true;
  });
  // Once the handler is held, the request has surely been sent, and the cancel hits a call in
  // flight.
  ASSERT_TRUE(gate_.waitHeld(5s)) << "the request never reached the server";
  EXPECT_FALSE(finished);
  auto start = Clock::now();
  cancel();
  // r has no lock of its own; it may be read only after the join.
  caller.join();
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled)) << r.error().message();
  // About 100 ms is what a call promises; the margin is for a loaded machine, and still far from
  // the ten seconds the server would hold the reply.
  EXPECT_LT(took, 1s);

  // Already cancelled: nothing is sent.
  auto again = get(*c, "/id?x", 1024, ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::Canceled));
}

TEST_F(HttpClientTest, ConnectionRefusedAndMalformedRequests) {
  auto c = HttpClient::create({.timeout = 5000ms});
  // A port that was just free: listen, note it, stop.
  std::string closed;
  {
    auto s = httpd::Server::listen(
        "127.0.0.1", 0, [](const httpd::Request&) { return httpd::Response::text(200, ""); });
    ASSERT_TRUE(s);
    closed = "http://127.0.0.1:" + std::to_string((*s)->port()) + "/x";
    (*s)->stop();
  }
  auto r = c->send(Context::background(), {.method = "GET", .url = closed}, 1024);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrorKind::Canceled));
  EXPECT_FALSE(r.error().is(ErrorKind::Deadline));
  // The message has to name the address that was tried.
  EXPECT_NE(r.error().message().find(closed), std::string::npos) << r.error().message();

  struct Bad {
    std::string method, url;
  };
  // No scheme, a scheme other than HTTP, no host, a space in the method, and an empty method. The
  // last two use a good URL, so the method alone is at fault.
  for (const Bad& b : std::vector<Bad>{{"GET", "not a url"},
                                       {"GET", "ftp://127.0.0.1/"},
                                       {"GET", "http:///nohost"},
                                       {"BAD METHOD", base_ + "/id"},
                                       {"", base_ + "/id"}}) {
    SCOPED_TRACE(b.method + " " + b.url);
    auto bad = c->send(Context::background(), {.method = b.method, .url = b.url}, 1024);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ErrorKind::Decode)) << bad.error().message();
  }
  // A line break inside a value would end the header and begin a second one, X-B, so the request
  // must be refused.
  auto bad = c->send(
      Context::background(),
      {.method = "GET", .url = base_ + "/id", .headers = {{"X-Evil", "a\r\nX-B: c"}}}, 1024);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Decode));
}

TEST_F(HttpClientTest, ConcurrentCallsShareOneClient) {
  auto c = HttpClient::create({});
  constexpr int kThreads = 6, kCalls = 15;
  std::atomic<int> ok{0};
  std::mutex mu;
  std::string firstError;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::string id = std::to_string(t) + "-" + std::to_string(i);
          auto r = get(*c, "/id?" + id);
          if (r && r->status == 200 && r->body == id) {
            ++ok;
            continue;
          }
          std::lock_guard lock(mu);
          if (firstError.empty()) {
            firstError = r ? fmt::format("{}: {} {}", id, r->status, r->body) : r.error().message();
          }
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kCalls) << firstError;
}

#ifndef _WIN32
TEST(HostLookup, AnswerAndALookupThatOutlastsItsCaller) {
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  // A lookup that answers gives its addresses.
  auto old = detail::setNameLookup([](const std::string&, std::uint16_t port) -> Result<Endpoints> {
    return Endpoints{{boost::asio::ip::make_address("127.0.0.1"), port}};
  });
  auto got = detail::resolve(Context::background(), "answers.test", 8080, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].port(), 8080);

  // One that hangs: the call ends at its deadline, or when its context is cancelled, and the
  // lookup let go ends later by itself, after the call, its context and the lookup function in
  // use have all gone.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0, left = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  detail::setNameLookup([gate](const std::string& host, std::uint16_t) -> Result<Endpoints> {
    std::unique_lock g(gate->m);
    ++gate->entered;
    gate->cv.notify_all();
    gate->cv.wait(g, [&] { return gate->release; });
    ++gate->left;
    gate->cv.notify_all();
    return fail(Error("no answer for " + host));
  });
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    auto [ctx, stop] = Context::background().withCancel();
    std::optional<Clock::time_point> until;
    std::jthread canceller;
    if (cancel) {
      canceller = std::jthread([stop = stop] {
        std::this_thread::sleep_for(200ms);
        stop();
      });
    } else {
      until = Clock::now() + 200ms;
    }
    auto r = detail::resolve(ctx, "hangs.test", 443, until);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Deadline));
  }
  detail::setNameLookup(std::move(old));
  std::unique_lock g(gate->m);
  EXPECT_EQ(gate->entered, 2);
  gate->release = true;
  gate->cv.notify_all();
  EXPECT_TRUE(gate->cv.wait_for(g, 30s, [&] { return gate->left == 2; }));
}
#endif

}  // namespace
}  // namespace wendlo::platform
