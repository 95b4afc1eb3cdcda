#include <gtest/gtest.h>

#include <future>

#include "app/instance.hpp"
#include "test_support/files.hpp"
#include "test_support/tempdir.hpp"
#include "util/paths.hpp"

using namespace wendlo;
using namespace std::chrono_literals;

namespace {

// One holder at a time; a second claim learns who holds the configuration and where its dashboard
// is, and the configuration is free again as soon as the holder lets go.
TEST(Instance, OneHolderPerConfiguration) {
  test::TempDir dir;
  const std::string cfg = pathString(dir.path() / "sub" / "config.json");
  auto first = app::claim(cfg, "run");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->lock);
  EXPECT_FALSE(first->holder);
  EXPECT_EQ(test::readFile(fsPath(app::lockPath(cfg))), "{\"role\":\"run\"}\n");

  // A daemon that does not yet know its dashboard's address is waited for.
  auto second = std::async(std::launch::async, [&] { return app::claim(cfg, "run"); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(app::announce(*first->lock, {"run", "http://n0.localhost:4817/"}));
  auto seen = second.get();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->lock);
  ASSERT_TRUE(seen->holder);
  EXPECT_EQ(seen->holder->role, "run");
  EXPECT_EQ(seen->holder->dashboard, "http://n0.localhost:4817/");

  // A look that writes nothing does not disturb what the holder says.
  auto look = app::claim(cfg, "");
  ASSERT_TRUE(look.has_value());
  ASSERT_TRUE(look->holder);
  EXPECT_EQ(test::readFile(fsPath(app::lockPath(cfg))),
            "{\"dashboard\":\"http://n0.localhost:4817/\",\"role\":\"run\"}\n");

  first->lock.reset();
  auto next = app::claim(cfg, "pair");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->lock);
  EXPECT_FALSE(next->holder);
  // Another configuration is another lock.
  auto other = app::claim(pathString(dir.path() / "other.json"), "run");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->lock);
}

// A one-shot sync holds the configuration only for its cycle: a start meanwhile waits for it to
// end rather than taking it for a daemon.
TEST(Instance, AOneShotSyncIsWaitedFor) {
  test::TempDir dir;
  const std::string cfg = pathString(dir.path() / "config.json");
  auto once = app::claim(cfg, "once");
  ASSERT_TRUE(once.has_value()) << once.error().message();
  ASSERT_TRUE(once->lock);
  EXPECT_EQ(test::readFile(fsPath(app::lockPath(cfg))), "{\"role\":\"once\"}\n");

  auto daemon = std::async(std::launch::async, [&] { return app::claim(cfg, "run"); });
  EXPECT_EQ(daemon.wait_for(300ms), std::future_status::timeout);
  once->lock.reset();
  auto got = daemon.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->lock);
  EXPECT_FALSE(got->holder);
}

TEST(Instance, HolderTextIsReadOnlyWhenWhole) {
  struct Case {
    std::string text;
    bool whole;
  } cases[] = {
      {"{\"role\":\"run\"}\n", true},
      {"{\"dashboard\":\"http://a.localhost:1/\",\"role\":\"run\"}\n", true},
      {"{\"dashboard\":\"http://a.localhost:1/\",\"role\":\"run\"}", false},  // still being written
      {"{\"dashboard\":\"http://a.loc", false},
      {"", false},
      {"\n", false},
      {"{}\n", false},
      {"{\"role\":7}\n", false},
      {"[]\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::parseHolder(c.text).has_value(), c.whole) << c.text;
  }
  auto h = app::parseHolder(app::holderText({"pair", ""}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->role, "pair");
  EXPECT_EQ(h->dashboard, "");
}

}  // namespace
