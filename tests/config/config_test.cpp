/*
 * Checks how the configuration is read, written and located. A test usually makes a temporary
 * folder, puts a file there or saves one, calls Load, and then looks at the resulting fields or at
 * the start of the error message. Saving goes through a temporary file beside the target and, when
 * there is a token, through a key file in the same folder, so several tests block or damage one of
 * those on purpose. Further tests drive Store from several threads, the key from several
 * processes, and the default path from environment variables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "config/config.hpp"
#include "platform/crypto/secret.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"
#include "test_support/tempdir.hpp"
#include "util/paths.hpp"

using namespace wendlo;
using namespace wendlo::config;
namespace fs = std::filesystem;

using test::readFile;
using test::writeFile;

// An absent file counts as a success with default values, not as an error. The path is remembered
// although nothing lies there, so that a later Save knows its target.
TEST(Config, MissingFileGivesDefaultsAndCreatesNothing) {
  test::TempDir dir;
  auto path = (dir.path() / "config.json").string();
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Server, kDefaultServer);
  EXPECT_EQ(c->DashboardPort, 4817);
  EXPECT_EQ(c->project.CacheMode, "balanced");
  EXPECT_TRUE(c->project.WatchChanges);
  EXPECT_TRUE(c->project.SensitiveScan);
  EXPECT_FALSE(c->project.PHPEnabled);
  EXPECT_FALSE(c->isPaired());
  EXPECT_EQ(c->Path(), path);
  EXPECT_FALSE(fs::exists(path));
}

// Each row writes its text to a new file and loads it. A row either names the expected error or
// brings a check for the loaded values.
TEST(Config, LoadCases) {
  struct Case {
    std::string name, text;
    // Left as nullptr in the rows that must fail. Calling an empty std::function throws, so the
    // loop has to leave such a row before it reaches the check.
    std::function<void(const Config&)> check;
    std::string errorPart;  // non-empty: the load must fail with this in the message
  };
  std::vector<Case> cases = {
      {"empty object", "{}",
       [](const Config& c) {
         EXPECT_EQ(c.Server, kDefaultServer);
         EXPECT_EQ(c.project.CacheMode, "balanced");
       }},
      {"only slug keeps project defaults", R"({"project":{"slug":"blog"}})",
       [](const Config& c) {
         // The project object in the file is laid over the defaults key by key. If it replaced
         // them as a whole, the two switches would come back false and the cache mode empty.
         EXPECT_EQ(c.project.Slug, "blog");
         EXPECT_TRUE(c.project.WatchChanges);
         EXPECT_TRUE(c.project.SensitiveScan);
         EXPECT_EQ(c.project.CacheMode, "balanced");
       }},
      {"empty server and zero port become defaults", R"({"server":"","dashboard_port":0})",
       [](const Config& c) {
         // An empty string and a zero are read as "not set", so port 0 turns into 4817 instead of
         // meaning any free port.
         EXPECT_EQ(c.Server, kDefaultServer);
         EXPECT_EQ(c.DashboardPort, 4817);
       }},
      {"nothing else corrected",
       R"({"server":"https://x.test///","dashboard_port":65535,"project":{"cache_mode":"weird"}})",
       [](const Config& c) {
         // Load leaves odd but well-typed values alone: the three slashes stay, 65535 is the
         // highest valid port, and "weird" is not mapped to a known mode.
         EXPECT_EQ(c.Server, "https://x.test///");
         EXPECT_EQ(c.DashboardPort, 65535);
         EXPECT_EQ(c.project.CacheMode, "weird");
       }},
      // A port the dashboard could never listen on ends the start with the file's name.
      {"port above the range", R"({"dashboard_port":70000})", nullptr, "parse config "},
      {"negative port", R"({"dashboard_port":-5})", nullptr, "parse config "},
      {"keys match without case, unknown ignored, null keeps default",
       R"({"SERVER":"https://a.test","Paired":true,"device_token":"plain","extra":[1],"project":null,"php_bin":null})",
       [](const Config& c) {
         // "SERVER" and "Paired" reach their fields despite the case. The token here is plain text
         // without protection and is taken as it stands.
         EXPECT_EQ(c.Server, "https://a.test");
         EXPECT_TRUE(c.isPaired());
         EXPECT_EQ(c.DeviceToken, "plain");
         EXPECT_EQ(c.project.CacheMode, "balanced");
       }},
      {"empty file", "", nullptr, "parse config "},
      {"not json", "{nope", nullptr, "parse config "},
      {"wrong type", R"({"dashboard_port":"4817"})", nullptr, "parse config "},
      {"wrong nested type", R"({"project":[]})", nullptr, "parse config "},
      {"fraction for an integer", R"({"dashboard_port":1.5})", nullptr, "parse config "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::TempDir dir;
    auto path = (dir.path() / "config.json").string();
    writeFile(path, tc.text);
    auto c = Load(path);
    if (!tc.errorPart.empty()) {
      ASSERT_FALSE(c);
      // The message must name the file as well, in the form "parse config <path>: <reason>", so
      // the user knows which file to mend.
      EXPECT_NE(c.error().message().find(tc.errorPart + path + ": "), std::string::npos)
          << c.error().message();
      EXPECT_EQ(readFile(path), tc.text) << "a bad file must never be touched";
      continue;
    }
    ASSERT_TRUE(c) << c.error().message();
    tc.check(*c);
  }
}

TEST(Config, ExactFileFormat) {
  test::TempDir dir;
  // Two folder levels are missing, so SaveTo has to create the parents itself.
  auto path = (dir.path() / "sub" / "deeper" / "config.json").string();
  Config c = Defaults();
  c.Server = "https://a.test/<x>&y";
  c.project.Slug = "blog";
  // The value is C:\Sites\blog. JSON doubles each backslash and the C++ literal doubles it again,
  // hence four of them in the expected text.
  c.project.RootPath = "C:\\Sites\\blog";
  ASSERT_TRUE(c.SaveTo(path));
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"server\": \"https://a.test/\\u003cx\\u003e\\u0026y\",\n"
            "  \"device_token\": \"\",\n"
            "  \"project\": {\n"
            "    \"slug\": \"blog\",\n"
            "    \"root_path\": \"C:\\\\Sites\\\\blog\",\n"
            "    \"cache_mode\": \"balanced\",\n"
            "    \"watch_changes\": true,\n"
            "    \"serve_offline\": false,\n"
            "    \"sensitive_scan\": true,\n"
            "    \"php_enabled\": false\n"
            "  },\n"
            "  \"dashboard_port\": 4817,\n"
            "  \"paired\": false\n"
            "}");
  // A successful SaveTo also records the path, which is what lets the plain Save() further down
  // work without an argument.
  EXPECT_EQ(c.Path(), path);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
#ifndef _WIN32
  // Exactly 0600 for the file and 0700 for a folder made on the way, because the file can hold a
  // device token.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.path() / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  c.PHPBin = "/usr/bin/php";
  ASSERT_TRUE(c.Save());
  std::string text = readFile(path);
  // Once set, php_bin appears between dashboard_port and paired. Comparing the tail is enough, as
  // the part before it was checked above.
  EXPECT_NE(
      text.find(
          "\"dashboard_port\": 4817,\n  \"php_bin\": \"/usr/bin/php\",\n  \"paired\": false\n}"),
      std::string::npos)
      << text;
}

// A token written by hand in plain text is accepted, and the next Save replaces it with the
// protected form. Loading that file must give the same token again.
TEST(Config, TokenIsStoredProtectedAndRoundTrips) {
  test::TempDir dir;
  auto path = (dir.path() / "config.json").string();
  writeFile(path, R"({"device_token":"tok-123","paired":true})");
  auto c = Load(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DeviceToken, "tok-123");
  ASSERT_TRUE(c->Save());
  std::string text = readFile(path);
  EXPECT_EQ(text.find("tok-123"), std::string::npos) << text;
  auto again = Load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->DeviceToken, "tok-123");
  EXPECT_FALSE(again->tokenUnreadable);
  EXPECT_TRUE(again->isPaired());
}

TEST(Config, UnreadableProtectedTokenLoadsAsNoToken) {
  test::TempDir dir;
  auto path = (dir.path() / "config.json").string();
  Config c = Defaults();
  c.DeviceToken = "secret";
  c.Paired = true;
  ASSERT_TRUE(c.SaveTo(path));
  // Damage the protected value: it must never come back as a token.
  std::string text = readFile(path);
  // The searched text, quotes, colon and space included, is 17 characters long, so this is the
  // position of the first character of the stored value.
  auto at = text.find("\"device_token\": \"") + 17;
  auto colon = text.find(':', at);
  // Swapping between A and B guarantees a real change. Writing a fixed 'A' would leave the value
  // intact whenever an 'A' already stood there.
  text[colon + 5] = text[colon + 5] == 'A' ? 'B' : 'A';
  writeFile(path, text);
  auto loaded = Load(path);
  // The load itself succeeds, so the other settings stay usable. tokenUnreadable tells this case
  // from a file without a token, and isPaired is false although the file still says paired.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->DeviceToken, "");
  EXPECT_TRUE(loaded->tokenUnreadable);
  EXPECT_FALSE(loaded->isPaired());
}

// A configuration path that is not a small regular file fails with "read config: ..." at once:
// no abort, no endless read, no wait for a writer.
TEST(Config, HostileConfigPathsFailPromptly) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "folder");
  // This is 1048577 bytes, one more than 1 MiB. As it is all spaces, reading it in would end in a
  // "parse config" error; "read config" shows that it was turned down before parsing.
  writeFile(dir.path() / "huge.json", std::string((1 << 20) + 1, ' '));
  std::vector<std::string> paths = {(dir.path() / "folder").string(),
                                    (dir.path() / "huge.json").string()};
#ifdef _WIN32
  paths.push_back("NUL");
#else
  auto fifo = dir.path() / "fifo";
  // Nobody opens the other end, so an ordinary blocking open for reading would hang here for good.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  paths.insert(paths.end(), {"/dev/zero", "/proc/self/mem", fifo.string()});
#endif
  for (const auto& path : paths) {
    auto c = Load(path);
    ASSERT_FALSE(c) << path;
    // rfind with position 0 can match at the very start alone, which makes this a test for a
    // prefix.
    EXPECT_EQ(c.error().message().rfind("read config: ", 0), 0u) << c.error().message();
  }
}

#ifndef _WIN32
// A key file that cannot be read as one leaves the configuration loadable, without a token.
TEST(Config, HostileKeyFileLoadsAsNoToken) {
  using Make = std::function<void(const fs::path&)>;
  // What is put in place of the key file: something that cannot be read as a file, would block,
  // has no end, or is far too large (2 << 20 is 2097152 bytes).
  std::vector<std::pair<std::string, Make>> cases = {
      {"folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"huge", [](const fs::path& p) { writeFile(p, std::string(2 << 20, 'k')); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    auto path = (dir.path() / "config.json").string();
    Config c = Defaults();
    c.DeviceToken = "secret";
    c.Paired = true;
    // This save creates the key file and protects the token with it. The key must exist first,
    // since the test then swaps it for something else.
    ASSERT_TRUE(c.SaveTo(path));
    // The old key has to go first, because mkfifo and create_symlink fail when the name is already
    // taken.
    fs::remove(dir.path() / ".wendlo-key");
    make(dir.path() / ".wendlo-key");
    auto loaded = Load(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->DeviceToken, "");
    EXPECT_TRUE(loaded->tokenUnreadable);
  }
}
#endif

TEST(Config, FailedSaveLeavesOldFileAndNoTemp) {
  test::TempDir dir;
  // The target is a non-empty directory: the rename onto it fails.
  auto path = dir.path() / "config.json";
  fs::create_directories(path / "inside");
  Config c = Defaults();
  auto r = c.SaveTo(path.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("rename config: ", 0), 0u) << r.error().message();
  // The temporary file was written before the rename failed, so SaveTo has to remove it again on
  // that path.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(path / "inside"));

  // A Config made without Defaults, Load or SaveTo has no path, and Save must say so instead of
  // choosing a place by itself.
  Config none;
  auto e = none.Save();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "config: no path set");
}

// A save never destroys what it did not make, and says what really failed.
TEST(Config, SaveLeavesForeignTempAloneAndNamesTheFault) {
  test::TempDir dir;
  auto path = (dir.path() / "config.json").string();
  // A folder under the temporary name makes it impossible to create the file there. The save must
  // stop at that point, before the target exists.
  fs::create_directories(path + ".tmp");
  Config c = Defaults();
  auto r = c.SaveTo(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("write config tmp: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(fs::is_directory(path + ".tmp"));
  EXPECT_FALSE(fs::exists(path));
#ifndef _WIN32
  // A key file that cannot be read is reported as such, not as a clash on creating it.
  fs::remove(path + ".tmp");
  fs::create_directories(dir.path() / ".wendlo-key");
  // An empty token is stored as an empty string, so a token is set to make the save need the key.
  c.DeviceToken = "secret";
  r = c.SaveTo(path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is a directory"), std::string::npos) << r.error().message();
#endif
}

#ifndef _WIN32
// Several processes creating the key at once end with one key that all of them use; a key file
// others can read is narrowed to its owner.
TEST(Config, KeyCreationRaceAndLooseAccess) {
  test::TempDir dir;
  // The children wait for this file, so that they reach the key creation at nearly the same moment
  // instead of one after another as they are forked.
  const auto go = dir.path() / "go";
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      while (!fs::exists(go)) std::this_thread::yield();
      auto p = platform::protectSecret("tok" + std::to_string(i), dir.path().string());
      // The children leave through _exit, which skips destructors and the test framework's own
      // shutdown. A normal return would let a child delete the shared temporary folder.
      if (!p) _exit(2);
      writeFile(dir.path() / ("out" + std::to_string(i)), *p);
      _exit(0);
    }
    kids.push_back(pid);
  }
  writeFile(go, "");
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The parent opens the six results with the one key left on disk. Had a child kept using a key
  // that lost the race, its result could not be opened here.
  for (int i = 0; i < 6; ++i) {
    auto plain = platform::unprotectSecret(readFile(dir.path() / ("out" + std::to_string(i))),
                                           dir.path().string());
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, "tok" + std::to_string(i));
  }
  const auto key = dir.path() / ".wendlo-key";
  // Widens the key from 0600 to 0644. The next use must still work and bring the mode back to
  // 0600.
  fs::permissions(key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  EXPECT_TRUE(platform::unprotectSecret(readFile(dir.path() / "out0"), dir.path().string()));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(Config, StoreUpdateSavesOneConsistentRecord) {
  test::TempDir dir;
  auto path = (dir.path() / "config.json").string();
  Config c = Defaults();
  // Set by hand because this Config was neither loaded nor saved, and update needs a path to write
  // to.
  c.path = path;
  Store store(c);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number t is copied, as the loop variable changes while the threads run; the store is
    // shared by reference.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = store.update([&](Config& x) {
          x.project.Slug = "s" + std::to_string(t);
          x.project.RootPath = "r" + std::to_string(t);
        });
        ASSERT_TRUE(r) << r.error().message();
      }
    });
  }
  // Destroying a jthread joins it, so the 80 updates are finished before the file is read.
  threads.clear();
  auto loaded = Load(path);
  ASSERT_TRUE(loaded);
  // Which thread wins is open, but the two fields must come from the same one: "s2" with "r2" is
  // right, "s2" with "r1" would be a mixed record.
  EXPECT_EQ(loaded->project.Slug.substr(1), loaded->project.RootPath.substr(1));
}

// The match is exact, case included, and an unknown or empty mode falls back to "live", not to the
// default "balanced".
TEST(Config, NormalizeCacheMode) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"live", "live"},
                                                                         {"balanced", "balanced"},
                                                                         {"high", "high"},
                                                                         {"High", "live"},
                                                                         {"", "live"},
                                                                         {"max", "live"}}) {
    EXPECT_EQ(normalizeCacheMode(in), out) << in;
  }
}

// Test programs run with user folders of their own, so nothing here (or in a program a test
// starts) reaches the real user's configuration.
TEST(Config, TestProcessesHaveTheirOwnUserFolders) {
  // Both sides are resolved first, since lexically_relative compares text and a temporary folder
  // reached through a symbolic link would look like a different place.
  auto temp = fs::weakly_canonical(fs::temp_directory_path());
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "APPDATA", "LOCALAPPDATA"}) {
    const char* v = std::getenv(name);
    ASSERT_NE(v, nullptr) << name;
    auto p = fs::weakly_canonical(v);
    EXPECT_TRUE(fs::is_directory(p)) << name << "=" << v;
    // A path outside the temporary folder gives a result starting with "..", and one on another
    // drive gives an empty result.
    auto rel = p.lexically_relative(temp);
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << name << "=" << v;
  }
  auto cfg = fs::weakly_canonical(DefaultPath()).lexically_relative(temp);
  EXPECT_FALSE(cfg.empty() || *cfg.begin() == "..") << DefaultPath();
}

TEST(Config, DefaultPathOrder) {
  // Each variable gets its own value back when the test ends.
  test::ScopedEnv appdata("APPDATA", "/roam"), xdg("XDG_CONFIG_HOME", "/xdg"),
      home("HOME", "/home/u"), profile("USERPROFILE", "/home/u");
  // APPDATA comes first, then XDG_CONFIG_HOME, then .config in the home folder, and at last a bare
  // file name. The test removes the variables one by one to uncover the next choice.
  EXPECT_EQ(fs::path(DefaultPath()), fs::path("/roam") / "Wendlo" / "config.json");
  test::setEnv("APPDATA", std::nullopt);
  EXPECT_EQ(fs::path(DefaultPath()), fs::path("/xdg") / "wendlo" / "config.json");
  test::setEnv("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(fs::path(DefaultPath()), fs::path("/home/u") / ".config" / "wendlo" / "config.json");
  // The home variables hold the same folder above, so both must go before the last fallback shows.
  test::setEnv("HOME", std::nullopt);
  test::setEnv("USERPROFILE", std::nullopt);
  EXPECT_EQ(DefaultPath(), "config.json");
}

// The warnings about a folder chosen to be published.
TEST(Config, RootWarnings) {
  test::TempDir dir;
  const fs::path home = dir.path() / "home", site = home / "site";
  fs::create_directories(site);
  test::ScopedEnv h(
#ifdef _WIN32
      "USERPROFILE",
#else
      "HOME",
#endif
      pathString(home));
  // With these two unset, the default configuration path falls below the home folder made here,
  // which the second warning depends on.
  test::ScopedEnv appdata("APPDATA", std::nullopt);
  test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const std::string homeWarning = "this is your home folder";
  const std::string ownWarning = "this folder holds the program's own settings";
  auto has = [](const std::vector<std::string>& w, const std::string& start) {
    return std::any_of(w.begin(), w.end(),
                       [&](const std::string& s) { return s.starts_with(start); });
  };
  auto w = RootWarnings(pathString(home));
  EXPECT_TRUE(has(w, homeWarning));
  EXPECT_TRUE(has(w, ownWarning));  // ~/.config/wendlo lies below, even before it exists
  EXPECT_EQ(w.size(), 2u);
  // The folder lies inside the home folder, but it is not the home folder and holds no settings.
  EXPECT_TRUE(RootWarnings(pathString(site)).empty());
  EXPECT_TRUE(RootWarnings("").empty());
  // Another configuration file, wherever it is, counts as well; a folder beside it does not.
  EXPECT_TRUE(
      has(RootWarnings(pathString(site), pathString(site / "cfg" / "config.json")), ownWarning));
  // Neither folder exists, so the comparison has to work on the paths alone.
  EXPECT_TRUE(RootWarnings(pathString(site / "a"), pathString(site / "b" / "config.json")).empty());
  // The root of the drive the folder lies on.
  auto top = RootWarnings(pathString(fs::absolute(home).root_path()));
  EXPECT_TRUE(has(top, "this is the root of a drive")) << top.size();
}
