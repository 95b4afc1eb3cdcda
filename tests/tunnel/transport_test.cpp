// The service transport, the project calls and the sign-in calls against a recording service on
// the loopback interface.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "httpd/httpd.hpp"
#include "test_support/proc.hpp"
#include "test_support/standin_service.hpp"
#include "test_support/wait.hpp"
#include "tunnel/tunnel.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace wendlo::tunnel {
namespace {

using namespace std::chrono_literals;

// A reply record with the shape of a poll answer, for decoding.
struct Reply {
  std::vector<std::string> requests;
  // Starts out non-empty so that a test can tell a member the decoder left alone from one it set
  // to an empty string.
  std::string note = "unchanged";
};
// Stops at the first member that fails, so a "requests" of the wrong type leaves note as it was.
// As the cases below expect, a missing or null member is no error and keeps the old value.
Result<> fromJSON(const json::Value& v, Reply& r) {
  if (auto e = json::get(v, "requests", r.requests); !e) return e;
  return json::get(v, "note", r.note);
}

struct Canned {
  // Not explicit, so that the case tables can write a reply as {404, ""}. The defaults also give
  // the default constructor that canned_[target] needs for a new key.
  Canned(int s = 200, std::string b = {}) : status(s), body(std::move(b)) {}
  int status;
  std::string body;
};

// Records every request and answers each target with what the test set for it (default: 204).
class Service : public test::StandInService {
 public:
  Service() : StandInService(Options{.otherwise = test::Reply{204, "", ""}}) {}
  void answer(const std::string& target, const Canned& c) {
    change([&] { canned[target] = {c.status, c.body, ""}; });
  }
  std::optional<httpd::Request> last() {
    return locked([&] { return seen.empty() ? std::nullopt : std::optional(seen.back()); });
  }
  size_t count() {
    return locked([&] { return seen.size(); });
  }
};

// Every header of the request under that name, in order.
std::vector<std::string> headerValues(const httpd::Request& r, std::string_view name) {
  // Collecting all values lets a test compare the whole list: a header sent twice fails just as a
  // missing one does.
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (equalFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(Transport, URLsHeadersAndBodiesOfEveryCall) {
  Service svc;
  const Context bg = Context::background();
  // The path holds a backslash, angle brackets and an ampersand to exercise the escaping, and the
  // flags differ so that a swapped pair is likely to show.
  ProjectPayload p{.Slug = "demo",
                   .RootPath = "C:\\Sites\\<demo> & co",
                   .CacheMode = "balanced",
                   .WatchChanges = true,
                   .ServeOffline = false,
                   .SensitiveScan = true,
                   .PHPEnabled = false};
  const std::string projectJSON =
      R"({"slug":"demo","root_path":"C:\\Sites\\\u003cdemo\u003e \u0026 co","cache_mode":"balanced",)"
      R"("watch_changes":true,"serve_offline":false,"sensitive_scan":true,"php_enabled":false})";

  // Three slashes at the end must all go: the targets expected for this client start with a single
  // one. The free functions below keep their extra slash and reach "//api/...".
  Client withToken(
      Options{.Server = svc.url() + "///", .DeviceToken = "tok-1", .ProjectSlug = "demo"});
  Client noToken(Options{.Server = svc.url(), .DeviceToken = "", .ProjectSlug = "demo"});
  // Deliberately unsorted, with a space: the body must list the paths in this order and without
  // percent-encoding.
  Strings paths = {"/b c.html", "/a.css"};

  struct Case {
    const char* name;
    // Run later, in the loop, so that the request count can be read just before each call. The
    // lambdas capture by reference; what they use is declared above and outlives the loop.
    std::function<Result<>()> call;
    std::string method, target;
    std::optional<std::string> body;  // none: no body and no Content-Type
    // An empty list means that no Authorization header may be sent at all, not one with an empty
    // value.
    Strings auth;
  };
  const Strings bearer = {"Bearer tok-1"};
  std::vector<Case> cases = {
      {"do_ joins without doubled slashes",
       [&] {
         return withToken.do_(bg, *platform::HttpClient::create({}), "GET", "/api/tunnel/poll",
                              std::nullopt, nullptr);
       },
       "GET", "/api/tunnel/poll", std::nullopt, bearer},
      {"empty token sends no Authorization",
       [&] {
         return noToken.do_(bg, *platform::HttpClient::create({}), "GET", "/api/tunnel/poll",
                            std::nullopt, nullptr);
       },
       "GET",
       "/api/tunnel/poll",
       std::nullopt,
       {}},
      {"RegisterProject", [&] { return withToken.RegisterProject(bg, p); }, "POST", "/api/projects",
       projectJSON, bearer},
      {"UpdateProject",
       [&] {
         json::Ordered patch = json::Ordered::object();
         patch["cache_mode"] = "high";
         patch["php_enabled"] = true;
         return withToken.UpdateProject(bg, patch);
       },
       "PATCH", "/api/projects/demo", R"({"cache_mode":"high","php_enabled":true})", bearer},
      {"Invalidate with paths", [&] { return withToken.Invalidate(bg, &paths); }, "POST",
       "/api/tunnel/invalidate", R"({"paths":["/b c.html","/a.css"],"slug":"demo"})", bearer},
      {"Invalidate without paths", [&] { return withToken.Invalidate(bg, nullptr); }, "POST",
       "/api/tunnel/invalidate", R"({"paths":null,"slug":"demo"})", bearer},
      {"RegisterProjectToken keeps the base URL as given",
       [&] { return RegisterProjectToken(bg, svc.url() + "/", "tok-2", p); },
       "POST",
       "//api/projects",
       projectJSON,
       {"Bearer tok-2"}},
      {"RequestOTP",
       [&] { return RequestOTP(bg, svc.url() + "/", "me@example.com"); },
       "POST",
       "//api/auth/otp",
       R"({"email":"me@example.com","client":"wendlod"})",
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t before = svc.count();
    auto r = tc.call();
    ASSERT_TRUE(r) << r.error().message();
    // Exactly one new request: a silent retry would fail here, and a call that sent nothing would
    // otherwise be judged by the previous case's request in last().
    ASSERT_EQ(svc.count(), before + 1);
    auto req = *svc.last();
    EXPECT_EQ(req.method, tc.method);
    EXPECT_EQ(req.target, tc.target);
    EXPECT_EQ(headerValues(req, "Accept"), Strings{"application/json"});
    EXPECT_EQ(headerValues(req, "User-Agent"), Strings{"wendlod/0.1"});
    EXPECT_EQ(headerValues(req, "Authorization"), tc.auth);
    if (tc.body) {
      EXPECT_EQ(req.body, *tc.body);
      EXPECT_EQ(headerValues(req, "Content-Type"), Strings{"application/json"});
    } else {
      EXPECT_EQ(req.body, "");
      EXPECT_EQ(headerValues(req, "Content-Type"), Strings{});
      // Without a body there is no Content-Length either, not even a zero one.
      EXPECT_EQ(headerValues(req, "Content-Length"), Strings{});
    }
  }
}

TEST(Transport, RepliesStatusesAndDecoding) {
  Service svc;
  auto hc = platform::HttpClient::create({});
  // 5000 bytes with a distinct ending. The message shows the first 200, all "x", and then "...";
  // the detail must still end in "yz", which shows that the cut touches the message alone.
  const std::string longText = std::string(4998, 'x') + "yz";
  const std::string exactly200(200, 'e');
  // Valid JSON of kMaxReplyBytes + 4 bytes. Cutting it at the limit loses the closing quote and
  // bracket, so decoding fails; without a record nothing is decoded and the same reply passes.
  const std::string overLimit = "[\"" + std::string(kMaxReplyBytes, 'a') + "\"]";

  struct Case {
    const char* name;
    Canned reply;
    // False passes a null decoder to doJSON, which then accepts a success reply whose body is not
    // JSON.
    bool withRecord;
    // Expectations: no error (empty message) or this message, with a kind and detail when given.
    std::string wantMessage;
    ErrorKind wantKind = ErrorKind::Other;
    std::string wantDetail;
    Strings wantRequests;
    // Matches the initial value in Reply, so cases that do not name it expect the member
    // untouched.
    std::string wantNote = "unchanged";
  };
  const std::string u = svc.url();
  std::vector<Case> cases = {
      {"204 keeps the record", {204, ""}, true, ""},
      {"200 with an empty body keeps the record", {200, ""}, true, ""},
      {"200 decodes, any letter case, unknown members ignored",
       {200, R"({"Requests":["a","b"],"extra":{"x":1},"note":null})"},
       true,
       "",
       ErrorKind::Other,
       "",
       {"a", "b"}},
      {"exact member name preferred",
       {200, R"({"NOTE":"folded","note":"exact"})"},
       true,
       "",
       ErrorKind::Other,
       "",
       {},
       "exact"},
      {"not JSON with a record", {200, "ok"}, true, "decode " + u + "/x: ", ErrorKind::Decode},
      {"not JSON without a record", {200, "ok"}, false, ""},
      {"wrong JSON type",
       {201, R"({"requests":"nope"})"},
       true,
       "decode " + u + "/x: json: ",
       ErrorKind::Decode},
      {"404 empty", {404, ""}, true, "server returned 404: ", ErrorKind::HttpStatus, ""},
      {"500 long text shows 200 bytes",
       {500, "\n  " + longText + " \r\n"},
       true,
       "server returned 500: " + longText.substr(0, 200) + "...",
       ErrorKind::HttpStatus,
       longText},
      {"exactly 200 bytes shown whole",
       {502, exactly200},
       false,
       "server returned 502: " + exactly200,
       ErrorKind::HttpStatus,
       exactly200},
      {"3xx is not success",
       {302, "moved"},
       false,
       "server returned 302: moved",
       ErrorKind::HttpStatus,
       "moved"},
      {"over 8 MiB is cut and fails to decode",
       {200, overLimit},
       true,
       "decode " + u + "/x: ",
       ErrorKind::Decode},
      {"over 8 MiB without a record is fine", {200, overLimit}, false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the previous case's answer for the same target, so one service can serve the whole
    // table.
    svc.answer("/x", tc.reply);
    // A fresh record for each case; otherwise values decoded earlier would hide whether this reply
    // changed anything.
    Reply rec;
    Decoder d = decodeInto(rec);
    auto r = doJSON(Context::background(), *hc, "POST", u + "/x", "t", "{}",
                    tc.withRecord ? &d : nullptr);
    if (tc.wantMessage.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Checked without a decoder too, where the record must still hold its initial values.
      EXPECT_EQ(rec.requests, tc.wantRequests);
      EXPECT_EQ(rec.note, tc.wantNote);
      continue;
    }
    ASSERT_FALSE(r);
    const Error& e = r.error();
    EXPECT_TRUE(e.is(tc.wantKind)) << e.message();
    // Status errors are compared in full because their text is fixed by the reply. Decode errors
    // are compared by prefix, as the rest is the JSON parser's wording.
    if (tc.wantKind == ErrorKind::HttpStatus) {
      EXPECT_EQ(e.message(), tc.wantMessage);
      EXPECT_EQ(e.code(), tc.reply.status);
      EXPECT_EQ(e.detail(), tc.wantDetail);
    } else {
      EXPECT_TRUE(e.message().starts_with(tc.wantMessage)) << e.message();
      ASSERT_NE(e.cause(), nullptr);  // the decoder's own error stays reachable
      // The message must be "decode <url>: " followed by the cause's own text. The first colon
      // followed by a space comes after the URL, since those inside it are followed by a slash or
      // the port. For the wrong JSON type, this drops the expected "json: ", which the cause
      // supplies itself.
      EXPECT_EQ(e.message(),
                tc.wantMessage.substr(0, tc.wantMessage.find(": ") + 2) + e.cause()->message());
    }
  }
}

// A client that answers every call with one stored reply, without a network in between.
class StoredReply : public platform::HttpClient {
 public:
  explicit StoredReply(std::string body) : body_(std::move(body)) {}
  // Ignores the size limit, so the caller must supply a body within it. The copy of the body made
  // here counts towards the memory measured below.
  Result<platform::HttpResponse> send(const Context&, const platform::HttpRequest&,
                                      std::size_t) override {
    platform::HttpResponse r;
    r.status = 200;
    r.body = body_;
    return r;
  }

 private:
  std::string body_;
};

// An 8 MiB reply padded with members nobody reads, or nested without end: decoding costs at most a
// few times the reply's size and gives the memory back afterwards.
TEST(Transport, HostileRepliesKeepMemoryBounded) {
  if (test::kSanitized) {
    GTEST_SKIP() << "resident memory means nothing under a sanitizer: its shadow memory grows with "
                    "every allocation and freed blocks wait in quarantine";
  }
  // VmHWM is the process's highest resident size so far. Unless it can be reset, an earlier test's
  // peak would hide what these calls use.
  if (!test::procStatusBytes("VmHWM") || !test::resetPeakResident()) {
    GTEST_SKIP() << "needs /proc/self/status and /proc/self/clear_refs (Linux)";
  }
  constexpr std::int64_t kSize = 8 << 20;
  std::string padded = R"({"requests":[],"x":[)";
  while (padded.size() < kSize - 8) padded += "{},";
  // Closes the list without a trailing comma. The loop stops at 8,388,602 bytes and these four
  // make 8,388,606, two below kSize, so the reply is whole and valid JSON.
  padded += "{}]}";
  for (const std::string& body : {padded, std::string(kSize, '[')}) {
    SCOPED_TRACE(body.substr(0, 20));
    StoredReply hc(body);
    Reply rec;
    // Asks for "requests" alone, so the 2,796,195 empty objects under "x" are outside the shape.
    // Building a value for each of them could take many times the reply's size.
    Decoder d = decodeInto(rec, json::Shape::members({{"requests", json::Shape::all()}}));
    // Once before measuring, so that lasting allocations of the first call are not counted.
    (void)doJSON(Context::background(), hc, "GET", "http://svc.test/x", "", std::nullopt, &d);
    const auto idle = *test::procStatusBytes("VmRSS");
    // Brings the peak down to the current size, so that the next VmHWM reading reflects the second
    // call and not the warm-up.
    ASSERT_TRUE(test::resetPeakResident());
    (void)doJSON(Context::background(), hc, "GET", "http://svc.test/x", "", std::nullopt, &d);
    const auto peak = *test::procStatusBytes("VmHWM");
    const auto after = *test::procStatusBytes("VmRSS");
    // At most 32 MiB over idle, which includes the 8 MiB copy of the body that StoredReply
    // returns.
    EXPECT_LE(peak - idle, 4 * kSize) << "peak " << peak << ", idle " << idle;
    // Allows 2 MiB of slack, less than one copy of the reply, so a body or parsed tree that stayed
    // resident would fail.
    EXPECT_LE(after - idle, 2 << 20) << "after " << after << ", idle " << idle;
  }
}

TEST(Transport, HTTPErrorCutsBytesNotCharacters) {
  std::string body = std::string(199, 'a') + "\xC3\xA9" + "tail";  // é straddles byte 200
  Error e = HTTPError(500, body);
  // Byte 200 is the first half of the character, so the message ends in a lone \xC3 before the
  // dots and is not valid UTF-8. The detail keeps the full body.
  EXPECT_EQ(e.message(), "server returned 500: " + std::string(199, 'a') + "\xC3" + "...");
  EXPECT_EQ(e.detail(), body);
  // White space is trimmed first, so a blank body counts as empty and gets no dots.
  EXPECT_EQ(HTTPError(404, "  \n").message(), "server returned 404: ");
}

TEST(Transport, FailuresToGetAReplyPassThrough) {
  auto hc = platform::HttpClient::create({.timeout = 5000ms});
  std::string closed;
  {
    // Started just to obtain a port that was really in use. Leaving the block shuts the server
    // down, so a connection to that address should find nobody listening.
    Service gone;
    closed = gone.url();
  }
  auto r = doJSON(Context::background(), *hc, "GET", closed + "/x", "", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  // The error must not look like a status from the service, so that callers can tell no answer
  // from a refusal.
  EXPECT_FALSE(r.error().is(ErrorKind::HttpStatus)) << r.error().message();

  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelled before the call begins, so the result must be Canceled and not the connection
  // failure that the same URL gave above.
  cancel();
  r = doJSON(ctx, *hc, "GET", closed + "/x", "", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled)) << r.error().message();

  // A malformed URL must come back as an error result, not as an exception.
  r = doJSON(Context::background(), *hc, "GET", "no scheme/x", "", std::nullopt, nullptr);
  ASSERT_FALSE(r);
}

TEST(SignIn, VerifyOTP) {
  Service svc;
  struct Case {
    const char* name;
    Canned reply;
    // An empty wantError means success; otherwise it is the start of the expected message.
    // wantUser is raw JSON text: spacing is kept, a string keeps its quotes, and an absent user
    // gives an empty string. The "}" inside a tag checks that the end of the object is not found
    // by looking for the next brace.
    std::string wantError, wantToken, wantUser;
  };
  std::vector<Case> cases = {
      {"token and user kept as sent",
       {200, R"({"user": {"name":"Ann", "id" : 7, "tags":["a","}"]}, "token":"dev-1"})"},
       "",
       "dev-1",
       R"({"name":"Ann", "id" : 7, "tags":["a","}"]})"},
      {"no user", {200, R"({"token":"dev-2"})"}, "", "dev-2", ""},
      {"user in another letter case",
       {200, R"({"token":"dev-3","User":"ann"})"},
       "",
       "dev-3",
       R"("ann")"},
      {"empty token", {200, R"({"token": "", "user": {}})"}, "verify: empty token in response"},
      {"empty reply", {200, ""}, "verify: empty token in response"},
      {"service refusal", {400, "invalid code\n"}, "server returned 400: invalid code"},
      {"not an object", {200, "[]"}, "decode "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The doubled slash comes from the base URL below, which ends in "/" and is used as given.
    // Under any other target the service would send its default 204, and the call would report an
    // empty token.
    svc.answer("//api/auth/verify", tc.reply);
    auto r =
        VerifyOTP(Context::background(), svc.url() + "/", "me@example.com", "123456", "Office PC");
    auto req = svc.last();
    ASSERT_TRUE(req);
    // Checked before the outcome, so the request is also verified in cases where the reply is
    // refused or cannot be decoded.
    EXPECT_EQ(req->body,
              R"({"email":"me@example.com","code":"123456","kind":"device","label":"Office PC"})");
    EXPECT_EQ(headerValues(*req, "Authorization"), Strings{});
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(tc.wantError)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->token, tc.wantToken);
    EXPECT_EQ(r->user, tc.wantUser);
  }
}

}  // namespace
}  // namespace wendlo::tunnel
