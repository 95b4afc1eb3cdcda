// Starts the real wendlo-devservice program and talks to it over loopback sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "httpd/raw_client.hpp"
#include "platform/process.hpp"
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

}  // namespace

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
  spec.args = {"--listen", "127.0.0.1:0",   "--addr-file", addrFile.string(),
               "--outbox", outbox.string(), "--poll-hold", "300"};
  spec.captureOutput = true;
  auto proc = platform::Process::start(spec);
  ASSERT_TRUE(proc) << proc.error().message();

  ASSERT_TRUE(eventually([&] { return fs::exists(addrFile); }, 60s)) << "service did not start";
  std::smatch m;
  std::string addr = readFile(addrFile);
  ASSERT_TRUE(std::regex_match(addr, m, std::regex(R"(http://127\.0\.0\.1:(\d+)\n)"))) << addr;
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  RawClient device;
  ASSERT_TRUE(device.connect(port));
  auto r =
      device.request("POST", "/api/auth/otp", R"({"email":"dev@example.com","client":"wendlod"})",
                     {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string code;
  ASSERT_TRUE(eventually(
      [&] {
        std::smatch cm;
        std::string text = readFile(outbox);
        if (!std::regex_search(text, cm, std::regex(R"(code for dev@example\.com: (\d{6}))"))) {
          return false;
        }
        code = cm[1];
        return true;
      },
      10s));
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
  auto visitor = std::async(std::launch::async, [port] {
    RawClient c;
    return c.connect(port) ? c.request("HEAD", "/demo/big.bin") : std::nullopt;
  });
  json::Value reqs;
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

  (*proc)->kill();
  auto out = (*proc)->output(Context::background());
  ASSERT_TRUE(out);
  // Windows consoles end lines with CR LF.
  EXPECT_TRUE(std::regex_search(*out, std::regex("(^|\n)listening on http://127\\.0\\.0\\.1:" +
                                                 std::to_string(port) + "\r?\n")))
      << *out;
  EXPECT_NE(out->find("code for dev@example.com: " + code), std::string::npos) << *out;
}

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
  for (const char* flag : {"-listen", "-outbox", "-downloads", "-poll-hold", "-visitor-timeout"}) {
    EXPECT_NE(r->output.find(flag), std::string::npos) << flag;
  }
  spec.args = {"--listen", "nonsense"};
  r = platform::runCapture(Context::background(), spec, 60s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 2);
}
