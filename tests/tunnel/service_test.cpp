// The tunnel's calls against the real development service program, started for the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/process/process.hpp"
#include "test_support/files.hpp"
#include "test_support/tempdir.hpp"
#include "test_support/wait.hpp"
#include "tunnel/tunnel.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace wendlo::tunnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::readFile;

// The steps build on each other: VerifyOTP supplies the token that the project calls send, and the
// invalidation list at the end is read after both purges. An ASSERT therefore ends the test at the
// first step whose result the later ones need.
TEST(ServiceCalls, AgainstTheDevelopmentService) {
  const char* binDir = std::getenv("WENDLO_BIN_DIR");
  if (!binDir) GTEST_SKIP() << "WENDLO_BIN_DIR is not set (run through ctest)";
  fs::path exe =
      fs::path(binDir) / fmt::format("wendlo-devservice{}", platform::executableSuffix());
  if (!fs::exists(exe)) GTEST_SKIP() << exe.string() << " is not built in this configuration";

  test::TempDir dir;
  fs::path addrFile = dir.path() / "addr.txt";
  platform::ProcessSpec spec;
  spec.program = exe.string();
  // Port 0 lets the system pick a free port, so the address file is how the test learns it. The
  // --code value is the one VerifyOTP must send below.
  spec.args = {"--listen", "127.0.0.1:0", "--addr-file", addrFile.string(), "--code", "246810",
               "--quiet",  "--poll-hold", "200"};
  auto proc = platform::Process::start(spec);
  ASSERT_TRUE(proc) << proc.error().message();
  // Kills the child on every way out, including the early return of a failed ASSERT. Declared
  // after proc and dir, it runs before either of them is destroyed.
  struct Killer {
    platform::Process& p;
    ~Killer() { p.kill(); }
  } killer{**proc};

  // The service writes its address once it listens; the first start of a fresh Windows prefix is
  // slow.
  std::string base;
  ASSERT_TRUE(test::eventually(
      [&] {
        base = std::string(trimSpace(readFile(addrFile)));
        return !base.empty();
      },
      60s))
      << "the service did not start";

  // One 60-second deadline covers all the calls that follow, not each of them.
  auto [ctx, cancel] = Context::background().withTimeout(60s);
  const std::string email = "dev@example.com";
  auto r = RequestOTP(ctx, base, email);
  ASSERT_TRUE(r) << r.error().message();

  // The wrong code goes first, which also shows that one refused attempt leaves the right code
  // usable.
  auto wrong = VerifyOTP(ctx, base, email, "000000", "Test PC");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "server returned 401: invalid or expired code");

  auto v = VerifyOTP(ctx, base, email, "246810", "Test PC");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->token.empty());
  auto user = json::parse(v->user);
  ASSERT_TRUE(user) << v->user;
  EXPECT_EQ(user->value("email", ""), email) << v->user;

  ProjectPayload p{.Slug = "demo", .RootPath = dir.path().string(), .CacheMode = "live"};
  r = RegisterProjectToken(ctx, base, v->token, p);
  ASSERT_TRUE(r) << r.error().message();

  // The trailing slash is deliberate: Client strips it before joining paths, while the free
  // functions above get base without one.
  Client c(Options{.Server = base + "/", .DeviceToken = v->token, .ProjectSlug = "demo"});
  r = c.RegisterProject(ctx, p);
  ASSERT_TRUE(r) << r.error().message();
  json::Ordered patch = json::Ordered::object();
  patch["cache_mode"] = "high";
  r = c.UpdateProject(ctx, patch);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> paths = {"/index.html", "/css/site.css"};
  r = c.Invalidate(ctx, &paths);
  ASSERT_TRUE(r) << r.error().message();
  r = c.Invalidate(ctx, nullptr);
  ASSERT_TRUE(r) << r.error().message();

  // The service kept both purge bodies as they were sent.
  auto hc = platform::HttpClient::create({});
  auto seen = hc->send(ctx, {.url = base + "/api/dev/invalidations?slug=demo"}, 1 << 20);
  ASSERT_TRUE(seen) << seen.error().message();
  // Compared as text, so the order of the purges counts too, and the null pointer must arrive as
  // null, not as an empty list.
  EXPECT_EQ(seen->body,
            R"({"invalidations":[{"paths":["/index.html","/css/site.css"],"slug":"demo"},)"
            R"({"paths":null,"slug":"demo"}]})");

  Client stranger(Options{.Server = base, .DeviceToken = "not-a-token", .ProjectSlug = "demo"});
  // The same patch succeeded above with the real token, so the 401 can come from the token alone.
  r = stranger.UpdateProject(ctx, patch);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::HttpStatus));
  EXPECT_EQ(r.error().message(), "server returned 401: missing or unknown device token");
}

}  // namespace
}  // namespace wendlo::tunnel
