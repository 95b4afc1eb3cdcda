/*
 * Drives the HTTP server over real loopback connections and checks what a client sees on the wire:
 * parsing, framing, reuse, limits, timeouts and shutdown. A test starts a server on a port the
 * system picks, sends requests or raw bytes through RawClient, and compares the answers with what
 * its handler recorded. Handlers run on other threads than the test body, so what both touch is
 * kept behind a mutex or in an atomic. That shared state is declared before the server, so it is
 * destroyed after it. The last test does the same for the event-driven server, whose handler may
 * keep a request and answer it later.
 */
#include "httpd/httpd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "httpd/raw_client.hpp"
#include "test_support/wait.hpp"
#include "util/strings.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#endif

using namespace wendlo;
using namespace std::chrono_literals;
using wendlo::testing::RawClient;

namespace {

// Port 0 lets the system choose, so tests read the real port back with port(). A failure to listen
// is recorded without ending the test, since an ASSERT cannot return from a function with a
// result; callers therefore have to ASSERT_TRUE the pointer before they use it.
std::unique_ptr<httpd::Server> mustListen(httpd::Handler h, httpd::Options opts = {}) {
  auto s = httpd::Server::listen("127.0.0.1", 0, std::move(h), opts);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

}  // namespace

TEST(Httpd, RequestReachesHandlerAsSent) {
  std::mutex mu;
  httpd::Request seen;
  // Copies each request out, because the handler's reference is only good for the call. The test
  // reads the copy after the answer has arrived.
  auto srv = mustListen([&](const httpd::Request& r) {
    std::lock_guard l(mu);
    seen = r;
    return httpd::Response::text(200, "ok\n");
  });
  ASSERT_TRUE(srv);

  struct Case {
    std::string raw;
    std::string method, target, path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Targets are split at the first '?' and keep their escapes: "/a/b%20c?x=1&y=%2F" gives the path
  // "/a/b%20c" and the query "x=1&y=%2F", while "/p?" gives an empty query. In the chunked case
  // the chunks of 3 and 2 bytes join to "abcde". Headers keep their order, their case and their
  // repeats.
  std::vector<Case> cases = {
      {"GET /a/b%20c?x=1&y=%2F HTTP/1.1\r\nHost: h\r\nX-One: 1\r\nx-one: 2\r\n\r\n",
       "GET",
       "/a/b%20c?x=1&y=%2F",
       "/a/b%20c",
       "x=1&y=%2F",
       "",
       {{"Host", "h"}, {"X-One", "1"}, {"x-one", "2"}}},
      {"POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "POST",
       "/up",
       "/up",
       "",
       "hello",
       {{"Host", "h"}, {"Content-Length", "5"}}},
      {"PATCH /p? HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "PATCH",
       "/p?",
       "/p",
       "",
       "abcde",
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}},
      {"DELETE /%7Euser HTTP/1.1\r\nHost: h\r\n\r\n",
       "DELETE",
       "/%7Euser",
       "/%7Euser",
       "",
       "",
       {{"Host", "h"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    RawClient cl;
    ASSERT_TRUE(cl.connect(srv->port()));
    ASSERT_TRUE(cl.send(c.raw));
    auto res = cl.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok\n");
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    // Held only to the end of this iteration: the handler needs the same mutex to answer the next
    // case.
    std::lock_guard l(mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.path(), c.path);
    EXPECT_EQ(seen.query(), c.query);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.headers, c.headers);
    EXPECT_TRUE(hasPrefix(seen.remoteAddr, "127.0.0.1:")) << seen.remoteAddr;
  }
  // Header lookup ignores case and gives the first value.
  httpd::Request r;
  // Built by hand, as the lookup needs no server.
  r.headers = {{"X-One", "1"}, {"x-one", "2"}};
  EXPECT_EQ(r.header("X-ONE"), "1");
  EXPECT_EQ(r.header("missing"), "");
}

TEST(Httpd, AnswerHeadersAndFraming) {
  auto srv = mustListen([](const httpd::Request& r) -> httpd::Response {
    // An exception out of a handler has to become a 500 answer rather than end the server's
    // thread.
    if (r.path() == "/throw") throw std::runtime_error("boom");
    // A 204 answer has no body, so this text must be dropped. If it were sent, the client would
    // read it as the start of the answer to "/throw", which follows on the same connection.
    if (r.path() == "/nocontent") return httpd::Response{204, {}, "ignored"};
    httpd::Response res = httpd::Response::json(201, "{\"a\":1}");
    res.headers.emplace_back("Content-Length", "999");         // the server frames the body
    res.headers.emplace_back("X-Evil", "a\r\nInjected: yes");  // cannot be sent safely
    res.headers.emplace_back("Set-Cookie", "a=1");
    res.headers.emplace_back("Set-Cookie", "b=2");
    return res;
  });
  ASSERT_TRUE(srv);
  RawClient cl;
  ASSERT_TRUE(cl.connect(srv->port()));
  auto res = cl.request("GET", "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"a\":1}");
  EXPECT_EQ(res->header("Content-Type"), "application/json");
  // The body {"a":1} is 7 bytes long, and that count replaces the handler's 999.
  EXPECT_EQ(res->header("Content-Length"), "7");
  // The header is left out whole: neither its name nor the line its embedded CR LF would have
  // started may reach the client.
  EXPECT_FALSE(res->hasHeader("X-Evil"));
  EXPECT_FALSE(res->hasHeader("Injected"));
  int cookies = 0;
  // Adds 1 for each match. Repeated cookies must stay separate header lines, so they are counted
  // rather than looked up by name.
  for (const auto& [k, v] : res->headers) cookies += k == "Set-Cookie";
  EXPECT_EQ(cookies, 2);

  res = cl.request("GET", "/nocontent");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");

  res = cl.request("GET", "/throw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

TEST(Httpd, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  auto srv = mustListen([&](const httpd::Request& r) {
    std::lock_guard l(mu);
    // The address includes the client's port, so equal entries mean that the requests came over
    // one connection.
    peers.push_back(r.remoteAddr);
    return httpd::Response::text(200, std::string(r.path()));
  });
  ASSERT_TRUE(srv);
  RawClient cl;
  ASSERT_TRUE(cl.connect(srv->port()));
  // Two requests sent back to back (pipelined), then a third after the answers.
  ASSERT_TRUE(cl.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Answers to pipelined requests carry nothing that names their request; only their order tells
  // them apart, so "/one" must come first.
  auto a = cl.read();
  auto b = cl.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/one");
  EXPECT_EQ(b->body, "/two");
  EXPECT_TRUE(b->keepAlive);
  auto c = cl.request("POST", "/three", "xyz");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "/three");
  std::lock_guard l(mu);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[1], peers[2]);
}

TEST(Httpd, ConnectionCloseIsHonoured) {
  auto srv = mustListen([](const httpd::Request&) { return httpd::Response::text(200, "x"); });
  ASSERT_TRUE(srv);
  // The two ways a client asks for closing: by the header in HTTP/1.1, and by default in HTTP/1.0,
  // which does not require a Host header either.
  for (std::string raw :
       {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    RawClient cl;
    ASSERT_TRUE(cl.connect(srv->port()));
    ASSERT_TRUE(cl.send(raw));
    auto res = cl.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "x");
    // The answer must not promise reuse, and the connection must also really end.
    EXPECT_FALSE(res->keepAlive);
    EXPECT_TRUE(cl.readUntilClosed());
  }
}

TEST(Httpd, OversizedBodyGets413WithoutReachingHandler) {
  std::atomic<int> calls{0};
  httpd::Options opts;
  opts.maxBodyBytes = 1000;
  auto srv = mustListen(
      [&](const httpd::Request& r) {
        ++calls;
        return httpd::Response::text(200, std::to_string(r.body.size()));
      },
      opts);
  ASSERT_TRUE(srv);

  {  // exactly at the limit passes
    RawClient cl;
    ASSERT_TRUE(cl.connect(srv->port()));
    auto res = cl.request("POST", "/", std::string(1000, 'a'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "1000");
  }
  EXPECT_EQ(calls, 1);

  std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal: 1f4 is 500. Three chunks make 1500 bytes against a limit of
  // 1000, and no header announces the total, so the server has to count while it decodes.
  for (int i = 0; i < 3; ++i) chunked += "1f4\r\n" + std::string(500, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  // The first is one byte over the limit. The second announces 50000000 bytes but sends 5000, so
  // the answer has to come from the announced length; waiting for the whole body would never end.
  std::vector<std::string> raws = {
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'),
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 50000000\r\n\r\n" + std::string(5000, 'a'),
      chunked,
  };
  for (const auto& raw : raws) {
    SCOPED_TRACE(raw.substr(0, 60));
    RawClient cl;
    ASSERT_TRUE(cl.connect(srv->port()));
    ASSERT_TRUE(cl.send(raw));
    auto res = cl.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // Part of the body may still be unread, and the next request could not be told from it, so the
    // connection cannot be reused.
    EXPECT_FALSE(res->keepAlive);
  }
  // Still the one call from the request at the limit: none of the refused bodies reached the
  // handler.
  EXPECT_EQ(calls, 1);
}

TEST(Httpd, ExpectContinueGetsInterimAnswer) {
  auto srv = mustListen([](const httpd::Request& r) { return httpd::Response::text(200, r.body); });
  ASSERT_TRUE(srv);
  RawClient cl;
  ASSERT_TRUE(cl.connect(srv->port()));
  ASSERT_TRUE(
      cl.send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until this arrives, as a client that sends Expect does. The interim
  // answer is read as a response of its own, and the final one follows on the same connection.
  auto interim = cl.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(cl.send("data"));
  auto res = cl.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "data");
}

TEST(Httpd, HeadAnnouncesLengthWithoutBody) {
  auto srv = mustListen([](const httpd::Request& r) {
    auto res = httpd::Response::text(200, "hello");
    // Lets a handler announce a length without building a body of that size; otherwise the length
    // is that of the body, 5 for "hello".
    if (r.path() == "/announced") res.contentLength = 123456;
    return res;
  });
  ASSERT_TRUE(srv);
  RawClient cl;
  ASSERT_TRUE(cl.connect(srv->port()));
  auto a = cl.request("HEAD", "/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("Content-Length"), "5");
  EXPECT_EQ(a->body, "");
  auto b = cl.request("HEAD", "/announced");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header("Content-Length"), "123456");
  // Had any body bytes been sent, they would now be read as the start of the next answer.
  auto c = cl.request("GET", "/");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 200);
  EXPECT_EQ(c->body, "hello");
}

TEST(Httpd, StopClosesIdleAndHalfSentConnectionsPromptly) {
  // Counts the connections the server has taken on: the half-sent one must be the server's before
  // it stops, not still waiting in the listen backlog (which closing the listener ends anyway).
  std::atomic<int> taken{0};
  httpd::Options opts;
  opts.admit = [&](const std::string&, const std::string&) {
    ++taken;
    return true;
  };
  auto srv =
      mustListen([](const httpd::Request&) { return httpd::Response::text(200, "x"); }, opts);
  ASSERT_TRUE(srv);
  RawClient idle, partial;
  ASSERT_TRUE(idle.connect(srv->port()));
  // A complete exchange first, so that this connection is idle between two requests when the
  // server stops.
  ASSERT_TRUE(idle.request("GET", "/"));
  ASSERT_TRUE(partial.connect(srv->port()));
  // Ends in the middle of a header, so the server is left waiting for the rest of the request.
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost:"));
  ASSERT_TRUE(test::eventually([&] { return taken == 2; }));

  auto t0 = std::chrono::steady_clock::now();
  srv->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(idle.readUntilClosed());
  EXPECT_TRUE(partial.readUntilClosed());
  RawClient late;
  // Whether the connect itself fails may depend on the system; what matters is that no request is
  // answered after the stop.
  EXPECT_FALSE(late.connect(srv->port()) && late.request("GET", "/"));
  srv->stop();  // a second stop is harmless
}

TEST(Httpd, StopWaitsForARunningHandler) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto srv = mustListen([&](const httpd::Request&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    // Waiting releases the mutex, which lets the test body see `entered` and later set `release`.
    cv.wait(l, [&] { return release; });
    return httpd::Response::text(200, "late");
  });
  ASSERT_TRUE(srv);
  RawClient cl;
  ASSERT_TRUE(cl.connect(srv->port()));
  ASSERT_TRUE(cl.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    // The stop must find the handler already running; if it came earlier, the request might never
    // be taken up and the test would show nothing.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    srv->stop();
    stopped = true;
  });
  // stop() cannot interrupt the handler: it must still be waiting for it.
  std::this_thread::sleep_for(200ms);
  // Must not be an ASSERT: returning here would leave the handler unreleased, and the destructor
  // of `stopper` would wait forever for a stop() that waits for that handler.
  EXPECT_FALSE(stopped);
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_TRUE(stopped);
  // The answer in progress is still delivered, and the connection then closes.
  auto res = cl.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "late");
  EXPECT_FALSE(res->keepAlive);
  EXPECT_TRUE(cl.readUntilClosed());
}

TEST(Httpd, IdleConnectionTimesOut) {
  httpd::Options opts;
  opts.readTimeout = 1s;
  opts.idleTimeout = 1s;
  auto srv =
      mustListen([](const httpd::Request&) { return httpd::Response::text(200, "x"); }, opts);
  ASSERT_TRUE(srv);
  RawClient cl(10s);
  ASSERT_TRUE(cl.connect(srv->port()));
  // An unfinished header, so it is the wait for more input that has to run out; the handler is
  // never called.
  ASSERT_TRUE(cl.send("GET / HTTP/1.1\r\nHo"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(cl.readUntilClosed());
  // Leaves ample room above the 1 s timeouts for a slow machine, yet stays under the 10 s given to
  // the client.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST(Httpd, ListenErrors) {
  auto a = httpd::Server::listen(
      "127.0.0.1", 0, [](const httpd::Request&) { return httpd::Response::text(200, ""); });
  ASSERT_TRUE(a);
  // The first server is still alive and holds the port, so a second listener on it must be
  // reported as an error. These calls bypass mustListen, which would count the failure against the
  // test.
  auto b = httpd::Server::listen("127.0.0.1", (*a)->port(), [](const httpd::Request&) {
    return httpd::Response::text(200, "");
  });
  EXPECT_FALSE(b);
  // A name that cannot be resolved: it contains spaces, and "invalid" is a reserved top-level
  // domain.
  auto c = httpd::Server::listen("no such host.invalid", 0, [](const httpd::Request&) {
    return httpd::Response::text(200, "");
  });
  EXPECT_FALSE(c);
}

TEST(Httpd, BadRequestGets400) {
  auto srv = mustListen([](const httpd::Request&) { return httpd::Response::text(200, "x"); });
  ASSERT_TRUE(srv);
  RawClient cl;
  ASSERT_TRUE(cl.connect(srv->port()));
  // Has the three parts of a request line, but the last one, "REQUEST", is no HTTP version.
  ASSERT_TRUE(cl.send("NOT A REQUEST\r\n\r\n"));
  auto res = cl.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST(Httpd, HandlerSeesWhenThePeerHasGone) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, done = false, goneAtFirst = true, goneLater = false;
  auto srv = mustListen([&](const httpd::Request& r) {
    {
      std::lock_guard l(mu);
      // Sampled while the client is certainly connected: it hangs up only after it has seen
      // `entered`.
      goneAtFirst = r.peerGone();
      entered = true;
      cv.notify_all();
    }
    // Held as a long poll is, until the client hangs up (or a safety limit).
    const bool gone = test::eventually([&] { return r.peerGone(); }, 10s);
    // Taken only after the polling above is over; holding it meanwhile would keep the test body
    // from seeing `entered` and closing the client.
    std::lock_guard l(mu);
    goneLater = gone;
    done = true;
    cv.notify_all();
    return httpd::Response::text(200, "late");
  });
  ASSERT_TRUE(srv);
  {
    RawClient cl;
    ASSERT_TRUE(cl.connect(srv->port()));
    ASSERT_TRUE(cl.send("GET /poll HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }  // the client hangs up
  std::unique_lock l(mu);
  // Longer than the handler's own 10 s limit, so a hang-up that goes unnoticed shows as goneLater
  // being false, not as a wait that ran out.
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return done; }));
  EXPECT_FALSE(goneAtFirst);
  EXPECT_TRUE(goneLater);
}

// The server's own gates: connections it does not admit end before anything is read from them, a
// request refused on its headers has its body left unread and its connection closed, and no more
// than maxConnections are served at once while the rest wait their turn.
TEST(Httpd, AdmitScreenAndConnectionCap) {
  std::atomic<int> calls{0};
  std::atomic<bool> admitAll{true};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> admitted;
  httpd::Options opts;
  opts.maxConnections = 2;
  // Called with both ends of the connection as "address:port"; returning false has the connection
  // closed without an answer.
  opts.admit = [&](const std::string& local, const std::string& remote) {
    std::lock_guard lock(mu);
    admitted.emplace_back(local, remote);
    return admitAll.load();
  };
  opts.screen = [](const httpd::Request& r) -> std::optional<httpd::Response> {
    // The screen runs on the headers alone, so the body is empty here even for requests that carry
    // one. Returning nullopt lets the request go on to the handler.
    EXPECT_TRUE(r.body.empty());
    if (r.header("X-Refuse").empty()) return std::nullopt;
    return httpd::Response::text(403, "no\n");
  };
  auto srv = mustListen(
      [&](const httpd::Request& r) {
        ++calls;
        return httpd::Response::text(200, r.body);
      },
      opts);
  ASSERT_TRUE(srv);
  const std::string local = fmt::format("127.0.0.1:{}", srv->port());

  {  // Refused on its headers: no "100 Continue", no handler, the connection closed after.
    RawClient cl;
    ASSERT_TRUE(cl.connect(srv->port()));
    ASSERT_TRUE(
        cl.send("POST / HTTP/1.1\r\nHost: h\r\nX-Refuse: 1\r\nExpect: 100-continue\r\n"
                "Content-Length: 50000000\r\n\r\n"));
    auto res = cl.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_FALSE(res->keepAlive);
    EXPECT_TRUE(cl.readUntilClosed());
  }
  EXPECT_EQ(calls, 0);
  {
    std::lock_guard lock(mu);
    // Admission is asked once for the connection, and this is the only one opened so far.
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].first, local);
    EXPECT_TRUE(hasPrefix(admitted[0].second, "127.0.0.1:")) << admitted[0].second;
  }

  // Two connections take both slots; a third is accepted by the system but not served until one
  // of them ends.
  RawClient a, b, c;
  ASSERT_TRUE(a.connect(srv->port()));
  ASSERT_TRUE(b.connect(srv->port()));
  // A finished request proves that the server has taken the connection on, not merely that the
  // system has accepted it. Kept alive, both go on holding their slots.
  for (RawClient* cl : {&a, &b}) {
    auto res = cl->request("POST", "/", "x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  ASSERT_TRUE(c.connect(srv->port()));
  auto third = std::async(std::launch::async, [&] { return c.request("POST", "/", "third"); });
  // A timeout is the wanted result here: the request has been sent but gets no answer while `a`
  // and `b` hold the two slots.
  EXPECT_EQ(third.wait_for(500ms), std::future_status::timeout) << "served beyond the cap";
  a.close();
  auto res = third.get();
  ASSERT_TRUE(res) << "the third connection is served once a slot is free";
  EXPECT_EQ(res->body, "third");

  // A connection that is not admitted is closed without an answer, and accepting goes on.
  admitAll = false;
  // Frees the slots, so that the next connection is turned away by `admit` and not merely kept
  // waiting by the cap.
  b.close();
  c.close();
  RawClient refused;
  ASSERT_TRUE(refused.connect(srv->port()));
  // The result is not checked, as the server may already have closed the connection.
  refused.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  EXPECT_TRUE(refused.readUntilClosed(&got));
  EXPECT_EQ(got, "");
  admitAll = true;
  RawClient later;
  ASSERT_TRUE(later.connect(srv->port()));
  auto ok = later.request("POST", "/", "later");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "later");
}

#ifndef _WIN32
// Running out of descriptors while connections pile up ends no more than those connections:
// accepting resumes once descriptors are free again.
TEST(Httpd, AcceptingSurvivesRunningOutOfDescriptors) {
  if (test::kSanitized) GTEST_SKIP() << "the sanitizers' own descriptors make the limit unsteady";
  auto srv = mustListen([](const httpd::Request&) { return httpd::Response::text(200, "ok"); });
  ASSERT_TRUE(srv);
  // Kept so that the limit can be put back: it applies to the whole process, and so to later tests
  // as well.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int open = 0;
  // fcntl fails on a number that is not open, so this counts the descriptors in use below 4096.
  for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
  rlimit tight = old;
  // Client and server share this process, so a connection costs a descriptor at each end: 40 spare
  // ones are gone after about 20 connections, well before the loop's 60. Only the soft limit is
  // lowered, since an unprivileged process could not raise the hard one again.
  tight.rlim_cur = static_cast<rlim_t>(open + 40);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 60; ++i) {
    try {  // the client runs out of descriptors too, one way or another
      auto cl = std::make_unique<RawClient>(2s);
      if (!cl->connect(srv->port())) break;
      clients.push_back(std::move(cl));
    } catch (const std::exception&) {
      break;
    }
  }
  // Give the server time to hit the limit on the connections it was handed.
  std::this_thread::sleep_for(500ms);
  // Closing the clients frees their descriptors, and the limit is restored before the check, so
  // the new clients below do not fail for want of descriptors themselves.
  clients.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // Tries a fresh connection each time, since the server may need a while to close the old ones
  // and accept again.
  EXPECT_TRUE(test::eventually(
      [&] {
        RawClient cl(2s);
        if (!cl.connect(srv->port())) return false;
        auto res = cl.request("GET", "/");
        return res && res->status == 200;
      },
      30s));
}
#endif

// The event-driven server: requests held by the handler cost no thread and are answered later from
// any thread, in order per connection; a held request learns when its peer hangs up; refusals are
// reported; stop() ends held connections, and a reply after it does nothing.
TEST(HttpdAsync, HeldRequestsAnsweredLaterFromAnyThread) {
  std::mutex mu;
  std::vector<std::pair<httpd::Request, httpd::Reply>> held;
  std::vector<std::string> refusals;
  httpd::Options opts;
  opts.maxBodyBytes = 100;
  // Far fewer than the 50 requests held at once below, which could not all be held if each one
  // occupied a thread.
  opts.threads = 2;
  opts.refused = [&](const httpd::Request& r, int status, std::string_view why) {
    std::lock_guard l(mu);
    refusals.push_back(fmt::format("{} {} {}", r.target, status, why));
  };
  auto s = httpd::Server::listenAsync(
      "127.0.0.1", 0,
      [&](httpd::Request r, httpd::Reply reply) {
        if (r.path() == "/now") {
          auto res = httpd::Response::text(200, "now:" + r.body);
          // Leaves Content-Length out of the answer to HEAD, instead of announcing the length of a
          // body that GET might not match.
          if (r.method == "HEAD") res.lengthUnknown = true;
          return reply(std::move(res));
        }
        std::lock_guard l(mu);
        // Keeps the request and its reply beyond the handler's return; the client waits until
        // someone calls the reply.
        held.emplace_back(std::move(r), std::move(reply));
      },
      opts);
  ASSERT_TRUE(s) << s.error().message();
  auto& srv = *s;
  // Takes the mutex itself, so it must not be called with `mu` held.
  const auto heldCount = [&] {
    std::lock_guard l(mu);
    return held.size();
  };

  // Immediate answers on one kept-alive connection, pipelined ones included.
  RawClient cl;
  ASSERT_TRUE(cl.connect(srv->port()));
  ASSERT_TRUE(
      cl.send("GET /now HTTP/1.1\r\nHost: h\r\n\r\nPOST /now HTTP/1.1\r\nHost: h\r\n"
              "Content-Length: 3\r\n\r\nabc"));
  auto a = cl.read();
  auto b = cl.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "now:");
  EXPECT_EQ(b->body, "now:abc");
  EXPECT_TRUE(b->keepAlive);
  auto h = cl.request("HEAD", "/now");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->hasHeader("Content-Length"));

  // Many held requests at once, answered from another thread in reverse order.
  constexpr int kHeld = 50;
  std::vector<std::future<std::optional<wendlo::testing::RawResponse>>> waiting;
  for (int i = 0; i < kHeld; ++i) {
    waiting.push_back(std::async(std::launch::async, [&srv, i] {
      RawClient c;
      return c.connect(srv->port()) ? c.request("GET", "/held/" + std::to_string(i)) : std::nullopt;
    }));
  }
  // All the requests must be held before any is answered; the loop below replies only to those
  // already in the list.
  ASSERT_TRUE(test::eventually([&] { return heldCount() == kHeld; }));
  std::thread([&] {
    std::lock_guard l(mu);
    // The reverse order is allowed because each request has its own connection; answers have to
    // keep their order only within one connection.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      EXPECT_FALSE(it->first.peerGone());
      it->second(httpd::Response::text(200, std::string(it->first.path())));
      it->second(httpd::Response::text(500, "a second reply is ignored"));
    }
    // Emptied so that the counts awaited below start again from zero.
    held.clear();
  }).join();
  for (int i = 0; i < kHeld; ++i) {
    auto r = waiting[i].get();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "/held/" + std::to_string(i));
  }

  // A held request whose client hangs up sees it.
  {
    RawClient c;
    ASSERT_TRUE(c.connect(srv->port()));
    ASSERT_TRUE(c.send("GET /poll HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The client may hang up only once its request is held; otherwise there might be no request
    // left to notice it.
    ASSERT_TRUE(test::eventually([&] { return heldCount() == 1; }));
  }
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard l(mu);
    return held[0].first.peerGone();
  }));

  // Refused by the server itself: reported, and the connection closed after the answer.
  RawClient big;
  ASSERT_TRUE(big.connect(srv->port()));
  // One byte over maxBodyBytes, so the server answers by itself and the handler never sees the
  // request.
  auto r = big.request("POST", "/now", std::string(101, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_FALSE(r->keepAlive);
  // The report is made on a server thread and may come after the client has read the answer, so it
  // is waited for.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard l(mu);
    return refusals.size() == 1;
  }));
  EXPECT_EQ(refusals[0], "/now 413 request body too large");

  // stop() does not wait for a held request; its late reply does nothing.
  RawClient last;
  ASSERT_TRUE(last.connect(srv->port()));
  ASSERT_TRUE(last.send("GET /held/last HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The abandoned "/poll" request is still in the list, so this one is the second.
  ASSERT_TRUE(test::eventually([&] { return heldCount() == 2; }));
  // Nobody has replied to the held requests yet, so a stop() that waited for them would never
  // return.
  srv->stop();
  EXPECT_TRUE(last.readUntilClosed());
  std::lock_guard l(mu);
  // Covers both a peer that hung up and a connection ended by stop(). The reply objects are
  // destroyed after the server too, as `held` is declared before it.
  for (auto& [req, reply] : held) reply(httpd::Response::text(200, "late"));
}
