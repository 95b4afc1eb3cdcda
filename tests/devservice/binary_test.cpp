// Starts the real wendlo-devservice program and talks to it over loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "httpd/raw_client.hpp"
#include "platform/process/process.hpp"
#include "test_support/files.hpp"
#include "test_support/tempdir.hpp"
#include "test_support/wait.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

using namespace wendlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using wendlo::testing::RawClient;

namespace {

using test::eventually;
using test::readFile;

// Between `least` and `most` characters, all of them ASCII digits.
bool allDigits(std::string_view s, std::size_t least, std::size_t most) {
  // The length is checked along with the characters, so text cut short fails as well: a code of
  // "1234" is no match for 6 to 6 digits.
  return s.size() >= least && s.size() <= most &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Plays both ends of the relay against the running program: `device` signs in, registers a
// project, polls and responds, while visitors connect from other threads. The steps build on each
// other, because the token from the sign-in authorises the later device calls.
TEST(DevServiceBinary, SignInAndRelayOverSockets) {
  const char* binDir = std::getenv("WENDLO_BIN_DIR");
  if (!binDir) GTEST_SKIP() << "WENDLO_BIN_DIR is not set (run through ctest)";
  fs::path exe =
      fs::path(binDir) / ("wendlo-devservice" + std::string(platform::executableSuffix()));
  ASSERT_TRUE(fs::exists(exe)) << exe;

  test::TempDir tmp;
  const fs::path& dir = tmp.path();
  fs::path addrFile = dir / "addr.txt", outbox = dir / "outbox.txt";

  platform::ProcessSpec spec;
  spec.program = exe.string();
  // Port 0 lets the system choose a free port, so parallel runs don't collide; the address file is
  // how the test learns which one it got. The short hold lets a poll with nothing waiting return
  // soon.
  spec.args = {"--listen", "127.0.0.1:0",   "--addr-file", addrFile.string(),
               "--outbox", outbox.string(), "--poll-hold", "300"};
  spec.captureOutput = true;
  spec.outputFile = (dir / "service.log").string();  // the log
  auto proc = platform::Process::start(spec);
  ASSERT_TRUE(proc) << proc.error().message();

  ASSERT_TRUE(eventually([&] { return fs::exists(addrFile); }, 60s)) << "service did not start";
  std::string addr = readFile(addrFile);
  const std::string_view host = "http://127.0.0.1:";
  // The closing line feed shows that the address was written to its end, so a port with missing
  // digits isn't used.
  ASSERT_TRUE(addr.starts_with(host) && addr.ends_with("\n")) << addr;
  const std::string portText = addr.substr(host.size(), addr.size() - host.size() - 1);
  ASSERT_TRUE(allDigits(portText, 1, 5)) << addr;
  auto port = static_cast<std::uint16_t>(std::stoi(portText));

  RawClient device;
  ASSERT_TRUE(device.connect(port));
  auto r =
      device.request("POST", "/api/auth/otp", R"({"email":"dev@example.com","client":"wendlod"})",
                     {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string code;
  // The outbox may be missing or half written at first, so the check repeats until six digits
  // follow the lead text. A shorter piece fails allDigits and is tried again.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string text = readFile(outbox), lead = "code for dev@example.com: ";
        const auto at = text.find(lead);
        if (at == std::string::npos || !allDigits(text.substr(at + lead.size(), 6), 6, 6)) {
          return false;
        }
        code = text.substr(at + lead.size(), 6);
        return true;
      },
      10s));
  // The code can be pasted into the JSON without escaping because it was just checked to be digits
  // only.
  r = device.request(
      "POST", "/api/auth/verify",
      R"({"email":"dev@example.com","code":")" + code + R"(","kind":"device","label":"test"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = json::parse(r->body);
  ASSERT_TRUE(v);
  std::string token = v->value("token", "");
  ASSERT_FALSE(token.empty());
  std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + token}};

  r = device.request("POST", "/api/projects",
                     R"({"slug":"demo","root_path":"/x","cache_mode":"live","watch_changes":false,)"
                     R"("serve_offline":false,"sensitive_scan":true,"php_enabled":false})",
                     auth);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;

  // A HEAD visitor through the real server keeps the length the device announced.
  r = device.request("GET", "/api/tunnel/poll", {}, auth);  // marks the device as seen
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // The visitor's call doesn't return until the device has answered, so it needs its own thread
  // and its own connection while this thread polls.
  auto visitor = std::async(std::launch::async, [port] {
    RawClient c;
    return c.connect(port) ? c.request("HEAD", "/demo/big.bin") : std::nullopt;
  });
  json::Value reqs;
  // A poll can come back empty before the visitor's request has arrived, so polling repeats until
  // one holds a request.
  ASSERT_TRUE(eventually(
      [&] {
        auto p = device.request("GET", "/api/tunnel/poll", {}, auth);
        if (!p || p->status != 200) return false;
        auto pv = json::parse(p->body);
        if (!pv || (*pv)["requests"].empty()) return false;
        reqs = (*pv)["requests"];
        return true;
      },
      20s));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "HEAD");
  EXPECT_EQ(reqs[0]["path"], "/big.bin");
  // The answer announces 5000 bytes but carries no body, which is right for HEAD. The visitor must
  // see that length and not one computed from the empty body.
  std::string answer = json::encode(json::Value{
      {"id", reqs[0]["id"]},
      {"status", 200},
      {"headers", {{"Content-Length", "5000"}, {"Content-Type", "application/octet-stream"}}},
      {"body_b64", ""}});
  r = device.request("POST", "/api/tunnel/respond", answer, auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto vr = visitor.get();
  ASSERT_TRUE(vr);
  EXPECT_EQ(vr->status, 200);
  EXPECT_EQ(vr->header("Content-Length"), "5000");
  EXPECT_EQ(vr->body, "");

  // One visitor request answered by the device; the device's answer is `headers` and `body`.
  const auto relay = [&](std::string method, std::string target, std::string body,
                         json::Value headers, std::string answerBody) {
    // Captures by copy, so the thread has its own method, target and body.
    auto asked = std::async(std::launch::async, [=] {
      RawClient c;
      return c.connect(port) ? c.request(method, target, body) : std::nullopt;
    });
    json::Value got;
    // EXPECT is used instead of ASSERT because a fatal assertion returns without a value, which
    // this lambda can't do.
    EXPECT_TRUE(eventually(
        [&] {
          auto p = device.request("GET", "/api/tunnel/poll", {}, auth);
          if (!p || p->status != 200) return false;
          auto pv = json::parse(p->body);
          if (!pv || (*pv)["requests"].empty()) return false;
          got = (*pv)["requests"][0];
          return true;
        },
        20s));
    // Skipped when no request arrived, so a failed wait isn't followed by an answer with no id.
    if (got.is_object()) {
      auto rr = device.request("POST", "/api/tunnel/respond",
                               json::encode(json::Value{{"id", got["id"]},
                                                        {"status", 200},
                                                        {"headers", headers},
                                                        {"body_b64", base64::encode(answerBody)}}),
                               auth);
      EXPECT_TRUE(rr && rr->status == 200);
    }
    return asked.get();
  };

  // A PHP page: no length from the device. HEAD announces none (GET sends the page's bytes),
  // and the two cookies the device joined with a line feed arrive as two header lines.
  json::Value page = {{"Content-Type", "text/html"}, {"Set-Cookie", "sid=1; HttpOnly\nlang=en"}};
  vr = relay("HEAD", "/demo/index.php", "", page, "");
  ASSERT_TRUE(vr);
  EXPECT_EQ(vr->status, 200);
  EXPECT_FALSE(vr->hasHeader("Content-Length")) << vr->header("Content-Length");
  vr = relay("GET", "/demo/index.php", "", page, std::string(416, 'p'));
  ASSERT_TRUE(vr);
  // The device gave no length here, so 416 can only come from the body that was relayed.
  EXPECT_EQ(vr->header("Content-Length"), "416");
  std::vector<std::string> cookies;
  for (const auto& [k, val] : vr->headers) {
    if (k == "Set-Cookie") cookies.push_back(val);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"sid=1; HttpOnly", "lang=en"}));

  // A 1.9 MB upload gets through; one beyond the limit gets a plain 413, which the log shows.
  vr = relay("POST", "/demo/upload.php", std::string(1900 * 1000, 'i'), json::Value::object(),
             "stored");
  ASSERT_TRUE(vr);
  EXPECT_EQ(vr->body, "stored");
  {
    // Needs no device side: the service refuses this upload of 7 MiB by itself, so no request
    // reaches a poll.
    RawClient c;
    ASSERT_TRUE(c.connect(port));
    auto big = c.request("POST", "/demo/upload.php", std::string(7 * 1024 * 1024, 'i'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "request body too large\n");
  }

  (*proc)->kill();
  auto out = (*proc)->output(Context::background());
  ASSERT_TRUE(out);
  // Windows consoles end lines with CR LF.
  const std::string line = "listening on http://127.0.0.1:" + std::to_string(port);
  // Requires a whole line, at the start or after a line feed and with either line ending. Without
  // the ending, port 5432 would also be accepted where the output names 54321.
  EXPECT_TRUE(out->starts_with(line + "\n") || out->starts_with(line + "\r\n") ||
              out->find("\n" + line + "\n") != std::string::npos ||
              out->find("\n" + line + "\r\n") != std::string::npos)
      << *out;
  EXPECT_NE(out->find("code for dev@example.com: " + code), std::string::npos) << *out;
  const std::string log = readFile(dir / "service.log");
  EXPECT_NE(log.find("\"/demo/upload.php\" -> 413 request body too large"), std::string::npos)
      << log;
}

// Covers the two ways the program ends at once: help exits with 0 and a listen address it can't
// use exits with 2.
TEST(DevServiceBinary, HelpAndBadFlags) {
  const char* binDir = std::getenv("WENDLO_BIN_DIR");
  if (!binDir) GTEST_SKIP() << "WENDLO_BIN_DIR is not set (run through ctest)";
  fs::path exe =
      fs::path(binDir) / ("wendlo-devservice" + std::string(platform::executableSuffix()));
  platform::ProcessSpec spec;
  spec.program = exe.string();
  spec.args = {"--help"};
  auto r = platform::runCapture(Context::background(), spec, 60s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  // One dash is searched for, which matches a help text that writes the flags with one dash or
  // with two.
  for (const char* flag : {"-listen", "-outbox", "-downloads", "-poll-hold", "-visitor-timeout"}) {
    EXPECT_NE(r->output.find(flag), std::string::npos) << flag;
  }
  spec.args = {"--listen", "nonsense"};
  r = platform::runCapture(Context::background(), spec, 60s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 2);
}
