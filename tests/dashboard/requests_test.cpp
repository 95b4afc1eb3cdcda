// The recent-requests route: the "since" parameter, the reply's wire form and the guard in front.
#include <gtest/gtest.h>

#include <optional>

#include "dashboard/dashboard.hpp"

using namespace wendlo;

namespace {

// Calls the dashboard handler directly with hand-built requests, with no socket in between, and
// compares the status, body and headers it returns. Fake supplies the request-log callback and
// notes the number it was asked for, so a test can tell a request that was turned away from one
// that reached the log. The last test puts the guard in front with a peer check that always
// answers SameUser, which leaves the Origin header as the only difference between its two
// requests.
httpd::Request get(std::string target, std::string origin = "") {
  httpd::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = {{"Host", "127.0.0.1:4817"}};
  if (!origin.empty()) r.headers.emplace_back("Origin", origin);
  r.remoteAddr = "127.0.0.1:50000";
  return r;
}

// The callback holds this, so a Fake must outlive every handler built from its deps() and must
// stay where it is.
struct Fake {
  std::optional<std::uint64_t> asked;
  dashboard::Deps deps() {
    dashboard::Deps d;
    d.Requests = [this](std::uint64_t since) {
      asked = since;
      dashboard::RequestsPage p;
      p.Last = 9;
      p.Requests.push_back(
          {9, "2026-12-14T10:00:00Z", "GET", "/a<b>&\u2028", true, 404, 12, 1500, "static"});
      p.Requests.push_back({8, "2026-12-14T09:59:59Z", "POST", "/f.php", false, 200, 0, 7, "php"});
      return p;
    };
    return d;
  }
};

TEST(RequestsRoute, SinceAndWireForm) {
  // A missing parameter asks for 0, but one that is present and empty is an error.
  // 18446744073709551615 is 2^64 - 1; one more must give 400 instead of wrapping to 0.
  struct Case {
    std::string target;
    int status;
    std::optional<std::uint64_t> since;  // what the callback was asked; none: not called
  } cases[] = {
      {"/local/requests", 200, 0},
      {"/local/requests?since=5", 200, 5},
      {"/local/requests?x=1&since=18446744073709551615", 200, UINT64_MAX},
      {"/local/requests?since=", 400, std::nullopt},
      {"/local/requests?since=-1", 400, std::nullopt},
      {"/local/requests?since=12abc", 400, std::nullopt},
      {"/local/requests?since=18446744073709551616", 400, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh Fake for each row: asked starts empty, so a 400 row also shows that the callback was
    // not reached.
    Fake f;
    auto h = dashboard::Handler(f.deps());
    auto w = h(get(c.target));
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(f.asked, c.since) << c.target;
    if (c.status == 400) {
      EXPECT_EQ(w.body, "{\"error\":\"invalid since\",\"ok\":false}\n");
    }
  }

  Fake f;
  auto w = dashboard::Handler(f.deps())(get("/local/requests?since=7"));
  EXPECT_EQ(w.body, R"({"last":9,"requests":[)"
                    R"({"seq":9,"time":"2026-12-14T10:00:00Z","method":"GET",)"
                    R"("path":"/a\u003cb\u003e\u0026\u2028","query":true,"status":404,"bytes":12,)"
                    R"("duration_us":1500,"responder":"static"},)"
                    R"({"seq":8,"time":"2026-12-14T09:59:59Z","method":"POST","path":"/f.php",)"
                    R"("query":false,"status":200,"bytes":0,"duration_us":7,"responder":"php"}]})"
                    "\n");
  bool noStore = false;
  for (const auto& [k, v] : w.headers) noStore |= k == "Cache-Control" && v == "no-store";
  EXPECT_TRUE(noStore);

  auto post = get("/local/requests");
  post.method = "POST";
  EXPECT_EQ(dashboard::Handler(f.deps())(post).status, 405);
}

TEST(RequestsRoute, AbsentCallbackAndGuard) {
  auto w = dashboard::Handler(dashboard::Deps{})(get("/local/requests"));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"error\":\"request log unavailable\",\"ok\":false}\n");

  Fake f;
  auto sameUser = [](std::string_view, std::uint16_t) { return dashboard::Peer::SameUser; };
  auto h = dashboard::guard(4817, dashboard::Handler(f.deps()), sameUser);
  EXPECT_EQ(h(get("/local/requests", "https://elsewhere.example")).status, 403);
  // Still empty: the guard answered before the handler ran.
  EXPECT_FALSE(f.asked);
  EXPECT_EQ(h(get("/local/requests", "http://127.0.0.1:4817")).status, 200);
  EXPECT_EQ(f.asked, 0u);
}

}  // namespace
