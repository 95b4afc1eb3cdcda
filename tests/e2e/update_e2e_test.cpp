// Whole-program self-update: a copy of the program in a temporary folder updates itself from a
// release that the development service publishes, through the dashboard API.
#include <set>

#include "e2e/harness.hpp"
#include "platform/crypto/sha256.hpp"
#include "test_support/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace wendlo::e2e {
namespace {

using test::listDir;
using test::setEnv;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The release file name for the console build on this system.
std::string releaseFileName() {
  std::string key =
      onWindows() ? "windows-amd64-cli" : "linux-" + std::string(platform::archName());
  return key + std::string(platform::executableSuffix());
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef WENDLO_TEST_KEYED_BUILD
    GTEST_SKIP() << "this build's programs carry release keys (WENDLO_RELEASE_KEYS) and install "
                    "only signed releases; the unsigned update runs in a build without them";
#endif
    prepare();
  }
  void prepare() {
    // Every program started here gets its own per-user folders.
    auto home = dir_.path() / "home";
    fs::create_directories(home);
    for (const char* v : {"HOME", "USERPROFILE", "XDG_CONFIG_HOME", "APPDATA"}) {
      setEnv(v, pathString(home));
    }
    setEnv("LOCALAPPDATA", pathString(dir_.path() / "local"));
    // The update log goes to the temporary folder: this test's own.
    fs::create_directories(dir_.path() / "temp");
    for (const char* v : {"TMPDIR", "TEMP", "TMP"}) {
      temp_.push_back(std::make_unique<test::ScopedEnv>(v, pathString(dir_.path() / "temp")));
    }
    app_ = dir_.path() / "app";
    rel_ = dir_.path() / "rel";
    fs::create_directories(app_);
    fs::create_directories(rel_);
    exe_ = app_ / ("wendlod" + std::string(platform::executableSuffix()));
  }

  // Publishes `version` with the given program file (the newer build unless told otherwise).
  void publish(const std::string& version, const std::string& extra = "",
               const std::string& program = "") {
    writeFile(rel_ / "release.json", "{\"version\":\"" + version + "\"" + extra + "}");
    fs::path file = rel_ / releaseFileName();
    if (program.empty()) {
      fs::copy_file(fsPath(next()), file, fs::copy_options::overwrite_existing);
    } else {
      writeFile(file, program);
    }
  }
  static std::string next() {
    return pathString(fsPath(binDir()) /
                      ("wendlod-next" + std::string(platform::executableSuffix())));
  }

  void startService() {
    service_ = std::make_unique<Service>(dir_.path(),
                                         std::vector<std::string>{"--release", pathString(rel_)});
  }

  // Starts the copy in app/ and waits until its first update check is recorded. On a port the
  // system chooses for the run the new version cannot be watched; a stored port lets it be.
  void startDaemon(std::uint16_t port = 0) {
    fs::copy_file(fsPath(program_), exe_, fs::copy_options::overwrite_existing);
    daemon_ = std::make_unique<Running>(
        pathString(exe_),
        std::vector<std::string>{"-config", pathString(dir_.path() / "config.json"), "-server",
                                 service_->url(), "-no-tray", "-dashboard-port",
                                 std::to_string(port)},
        dir_.path() / "daemon.log");
    ASSERT_TRUE(eventually([&] { return !status().value("update_checked", "").empty(); }, 60s))
        << daemon_->output() << service_->log();
  }

  // The dashboard of the program running now: a relaunched one binds a port of its own.
  std::uint16_t port() const {
    return dashboardPort(daemon_->output());
  }
  std::string dash() const {
    return "http://127.0.0.1:" + std::to_string(port());
  }

  json::Value status() {
    return dashboardStatus(port());
  }

  json::Value post(const std::string& path) {
    auto r = fetch(dash() + path, "POST");
    auto v = json::parse(r.body);
    return v ? *v : json::Value();
  }

  // Asks for the update and waits until the attempt has ended in the running program.
  // The attempt runs after the answer to the request, so the status may still show the previous
  // attempt's error for a moment: wait for this attempt's failure in the log first.
  std::string applyAndFail() {
    auto failures = [&] {
      std::string log = daemon_->output();
      std::size_t n = 0;
      for (auto at = log.find("update: apply failed: "); at != std::string::npos;
           at = log.find("update: apply failed: ", at + 1)) {
        ++n;
      }
      return n;
    };
    std::size_t before = failures();
    EXPECT_EQ(post("/local/update/apply"), (json::Value{{"ok", true}}));
    json::Value s;
    EXPECT_TRUE(eventually(
        [&] {
          if (failures() == before) return false;
          s = status();
          return s.value("update_applying", true) == false && !s.value("update_error", "").empty();
        },
        90s))
        << daemon_->output();
    return s.value("update_error", "");
  }

  // The program is still the old one, still serving, and its folder holds nothing else.
  void expectStillOld() {
    EXPECT_EQ(status().value("version", ""), "0.9.7");
    EXPECT_TRUE(daemon_->proc().unitRunning());
    EXPECT_EQ(listDir(app_), std::set<std::string>{pathString(exe_.filename())});
    EXPECT_EQ(platform::sha256Hex(readFile(exe_)).value(),
              platform::sha256Hex(readFile(fsPath(program_))).value());
  }

  std::string program_ = wendlod();  // the old program, copied into app/
  test::TempDir dir_;
  std::vector<std::unique_ptr<test::ScopedEnv>> temp_;  // restored before dir_ goes
  fs::path app_, rel_, exe_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Running> daemon_;
};

TEST_F(SelfUpdate, SwapsRelaunchesAndCleansUp) {
  publish("0.9.8");
  startService();
  startDaemon(askedPort());
  auto s = status();
  EXPECT_EQ(s.value("version", ""), "0.9.7");
  EXPECT_EQ(s.value("update_available", false), true) << s.dump();
  EXPECT_EQ(s.value("update_latest", ""), "0.9.8");

  EXPECT_EQ(post("/local/update/apply"), (json::Value{{"ok", true}}));
  // The old program stops once the new one has been started.
  EXPECT_EQ(daemon_->wait(60s), 0) << daemon_->output();
  ASSERT_TRUE(eventually([&] { return status().value("version", "") == "0.9.8"; }, 60s))
      << daemon_->output();
  // The new program's start removed the previous executable.
  EXPECT_TRUE(eventually([&] { return listDir(app_).size() == 1; }, 60s))
      << fmt::format("{}", fmt::join(listDir(app_), ", "));
  EXPECT_EQ(platform::sha256Hex(readFile(exe_)).value(),
            platform::sha256Hex(readFile(fsPath(next()))).value());
  s = status();
  EXPECT_EQ(s.value("update_available", true), false) << s.dump();
  std::string log = daemon_->output();
  EXPECT_NE(log.find("update: 0.9.8 started from "), std::string::npos) << log;
  EXPECT_NE(log.find("wendlod: shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("update: now running 0.9.8; the previous version was removed"),
            std::string::npos)
      << log;
  // The previous version watched the new one come back.
  EXPECT_TRUE(eventually(
      [&] {
        return daemon_->output().find(
                   "update: 0.9.8 answers on its dashboard; the update is "
                   "complete") != std::string::npos;
      },
      60s))
      << daemon_->output();
  std::cout << "---- old and new program's log\n" << daemon_->output() << "----\n";
}

// A release whose program ends at once: the previous version watches for the new one on the
// dashboard's port, takes the update back when it does not come, starts itself again and says why.
TEST_F(SelfUpdate, ANewVersionThatDoesNotComeBackIsTakenBack) {
  publish("0.9.8", "", readFile(fsPath(program("exits_at_once"))));
  startService();
  startDaemon(askedPort());
  const std::uint16_t before = port();
  EXPECT_EQ(post("/local/update/apply"), (json::Value{{"ok", true}}));
  EXPECT_EQ(daemon_->wait(60s), 0) << daemon_->output();
  const json::Value s = waitUpdateTakenBack(before, "0.9.7", 180s);
  ASSERT_TRUE(s.is_object()) << daemon_->output();
  const std::string err = s.value("update_error", "");
  EXPECT_EQ(err.rfind(kNotBack, 0), 0u) << err;
  // The previous program is back in place, and nothing of the update is left beside it.
  EXPECT_EQ(platform::sha256Hex(readFile(exe_)).value(),
            platform::sha256Hex(readFile(fsPath(program_))).value());
  EXPECT_TRUE(eventually(
      [&] { return listDir(app_) == std::set<std::string>{pathString(exe_.filename())}; }, 60s))
      << fmt::format("{}", fmt::join(listDir(app_), ", "));
  // The update is offered again, and the reason stays until the next attempt.
  EXPECT_EQ(s.value("update_available", false), true) << s.dump();
  EXPECT_EQ(post("/local/update/check"), (json::Value{{"ok", true}}));
  EXPECT_EQ(dashboardStatus(before).value("update_error", ""), err);
  std::cout << "rolled back: update_error " << quote(err) << "\n---- the programs' log\n"
            << daemon_->output() << "----\n";
}

TEST_F(SelfUpdate, FailuresLeaveTheProgramRunningAndNoFileBehind) {
  publish("0.9.8");
  startService();
  startDaemon();
  struct {
    const char* name;
    std::string extra;    // members added to release.json
    std::string program;  // the published file's bytes (empty: the newer build)
    std::string err;      // start of update_error
  } cases[] = {
      {"digest mismatch in upper case",
       ",\"files\":{\"" + releaseFileName().substr(0, releaseFileName().find(".exe")) +
           "\":{\"url\":\"/dl/" + releaseFileName() + "\",\"sha256\":\"" +
           upper(platform::sha256Hex("other").value()) + "\"}}",
       "", "download: sha256 mismatch"},
      {"empty digest",
       ",\"files\":{\"" + releaseFileName().substr(0, releaseFileName().find(".exe")) +
           "\":{\"url\":\"/dl/" + releaseFileName() + "\",\"sha256\":\"\"}}",
       "", "download: sha256 mismatch"},
      {"the new program does not start", "", "this is not a program", "relaunch: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.9.8", c.extra, c.program);
    std::string err = applyAndFail();
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    std::cout << c.name << ": update_error " << quote(err) << "\n";
    expectStillOld();
  }
  EXPECT_NE(daemon_->output().find("update: apply failed: download: sha256 mismatch"),
            std::string::npos)
      << daemon_->output();
}

// The executable cannot be moved aside: nothing has moved yet, and the program goes on as it was.
// (The rollback after a later step fails is the unit test's: a whole program cannot be made to
// fail its second rename on purpose.)
TEST_F(SelfUpdate, RefusedMoveAsideLeavesTheProgramRunning) {
  publish("0.9.8");
  startService();
  startDaemon();
  if (onWindows()) {
    // Held open without delete sharing, the executable cannot be moved aside.
    std::ifstream hold(exe_, std::ios::binary);
    ASSERT_TRUE(hold.is_open());
    std::string err = applyAndFail();
    EXPECT_EQ(err.rfind("swap: ", 0), 0u) << err;
    std::cout << "executable in use: update_error " << quote(err) << "\n";
    hold.close();
    expectStillOld();
    return;
  }
  // A folder in the way of the old file's name refuses the rename whatever rights the test has.
  fs::path old = exe_;
  old += ".old";
  fs::create_directories(old / "keep");
  std::string err = applyAndFail();
  EXPECT_EQ(err.rfind("swap: ", 0), 0u) << err;
  fs::remove_all(old);
  expectStillOld();
}

TEST_F(SelfUpdate, AlreadyOnTheLatestVersion) {
  publish("0.9.7");
  startService();
  startDaemon();
  EXPECT_EQ(status().value("update_available", true), false);
  EXPECT_EQ(applyAndFail(), "already on the latest version");
  expectStillOld();
  EXPECT_EQ(service_->log().find("/dl/" + releaseFileName()), std::string::npos) << service_->log();
}

// A program in a "usr/bin" folder belongs to the system's package manager: it shows the newer
// version but refuses to replace itself. A copy under <temporary folder>/root/usr/bin stands in for
// /usr/bin, which a test must not write to.
TEST_F(SelfUpdate, PackageManagedCopyLeavesTheUpdateToThePackageManager) {
  if (onWindows()) {
    GTEST_SKIP() << "Windows programs come from the installer, not a package manager";
  }
  app_ = dir_.path() / "root" / "usr" / "bin";
  fs::create_directories(app_);
  exe_ = app_ / "wendlod";
  publish("0.9.8");
  startService();
  startDaemon();
  auto s = status();
  EXPECT_EQ(s.value("update_available", false), true) << s.dump();
  EXPECT_EQ(s.value("update_latest", ""), "0.9.8");
  EXPECT_EQ(s.value("update_managed", false), true) << s.dump();
  // The refusal is the answer itself: nothing is started that could look like an update.
  EXPECT_EQ(
      post("/local/update/apply"),
      (json::Value{{"error", "installed by the system's package manager \u2014 update it with apt"},
                   {"ok", false}}));
  EXPECT_EQ(status().value("update_applying", true), false);
  expectStillOld();
  EXPECT_EQ(status().value("update_available", false), true);
  EXPECT_EQ(service_->log().find("/dl/" + releaseFileName()), std::string::npos) << service_->log();
}

TEST_F(SelfUpdate, InstalledCopyRunsTheInstaller) {
  if (!onWindows()) GTEST_SKIP() << "the release installer is a Windows program";
  app_ = dir_.path() / "local" / "Programs" / "Wendlo";
  fs::create_directories(app_);
  exe_ = app_ / "wendlod.exe";
  fs::copy_file(fsPath(program("fake_installer")), rel_ / "installer.exe");
  auto record = dir_.path() / "installer-args.txt";
  setEnv("WENDLO_TEST_INSTALLER_RECORD", pathString(record));
  publish("0.9.8");
  startService();
  startDaemon();
  EXPECT_EQ(post("/local/update/apply"), (json::Value{{"ok", true}}));
  EXPECT_EQ(daemon_->wait(60s), 0) << daemon_->output();
  ASSERT_TRUE(eventually([&] { return !readFile(record).empty(); }, 60s)) << daemon_->output();
  const std::string recorded = readFile(record);
  auto args = split(recorded, '\n');
  ASSERT_GE(args.size(), 4u) << readFile(record);
  EXPECT_EQ(args[0], "/VERYSILENT");
  EXPECT_EQ(args[1], "/SUPPRESSMSGBOXES");
  EXPECT_EQ(args[2], "/NORESTART");
  EXPECT_TRUE(hasPrefix(args[3], "/LOG=") && hasSuffix(args[3], "\\wendlo-update.log")) << args[3];
  // The program itself was not touched; the installer takes over from here.
  EXPECT_EQ(platform::sha256Hex(readFile(exe_)).value(),
            platform::sha256Hex(readFile(fsPath(wendlod()))).value());
}

// A program built with release keys A and B, against releases signed at build time with the
// release tools' own commands (see signed_release.cmake).
class SignedUpdate : public SelfUpdate {
 protected:
  void SetUp() override {
#ifndef WENDLO_TEST_SIGNED_RELEASE
    GTEST_SKIP() << "openssl was not found when this build was configured: no signed releases";
#endif
    prepare();
    program_ = program("wendlod-signed");
    signed_ = fsPath(binDir()) / "signed-release";
    fs::copy_file(fsPath(next()), rel_ / releaseFileName(), fs::copy_options::overwrite_existing);
  }

  // Serves `manifest` as latest.json with `sig` as its signature file (none when empty).
  void serve(const std::string& manifest, const std::string& sig) {
    writeFile(rel_ / "latest.json", manifest);
    if (sig.empty()) {
      fs::remove(rel_ / "latest.json.sig");
    } else {
      writeFile(rel_ / "latest.json.sig", sig);
    }
  }
  std::string fixture(const std::string& name) {
    return readFile(signed_ / name);
  }

  void startService() {
    service_ = std::make_unique<Service>(dir_.path(),
                                         std::vector<std::string>{"--downloads", pathString(rel_)});
  }
  bool downloaded() {
    return service_->log().find("/dl/" + releaseFileName()) != std::string::npos;
  }

  fs::path signed_;
};

TEST_F(SignedUpdate, RefusalsLeaveTheOldProgramRunningAndDownloadNothing) {
  serve(fixture("next.json"), "");
  startService();
  startDaemon();
  const std::string invalid = "update: manifest signature invalid";
  std::string changed = fixture("next.json");
  changed[changed.find("0.9.8")] = '1';  // 1.9.8
  std::string garbage(1 << 20, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  struct {
    const char* name;
    std::string manifest, sig, err;
  } cases[] = {
      {"no signature", fixture("next.json"), "", "update: manifest signature missing"},
      {"a key the program does not hold", fixture("next.json"), fixture("next.c.sig"), invalid},
      {"one byte of the manifest changed", changed, fixture("next.a.sig"), invalid},
      {"the signature of another manifest", fixture("next.json"), fixture("newer.a.sig"), invalid},
      {"1 MiB of garbage", fixture("next.json"), garbage, invalid},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.manifest, c.sig);
    EXPECT_EQ(applyAndFail(), c.err);
    std::cout << c.name << ": update_error " << quote(c.err) << "\n";
    expectStillOld();
  }

  // A newer release seen, then an older signed one replayed: refused as well.
  serve(fixture("newer.json"), fixture("newer.a.sig"));
  EXPECT_EQ(post("/local/update/check"), (json::Value{{"ok", true}}));
  EXPECT_EQ(status().value("update_latest", ""), "0.9.9");
  serve(fixture("next.json"), fixture("next.a.sig"));
  const std::string older = "update: manifest version 0.9.8 is older than the accepted 0.9.9";
  EXPECT_EQ(applyAndFail(), older);
  std::cout << "an older signed manifest: update_error " << quote(older) << "\n";
  expectStillOld();
  EXPECT_EQ(status().value("update_latest", ""), "0.9.9");

  EXPECT_FALSE(downloaded()) << service_->log();
  EXPECT_NE(
      daemon_->output().find(
          "wendlod: 0.9.7 starting; installs only releases signed by one of its 2 release keys"),
      std::string::npos)
      << daemon_->output();
}

TEST_F(SignedUpdate, EitherKeyOfTheBuildUpdatesIt) {
  serve(fixture("next.json"), fixture("next.a.sig"));
  startService();
  startDaemon();
  EXPECT_EQ(status().value("update_available", false), true) << status().dump();
  // The key the build holds besides the one that signed so far.
  serve(fixture("next.json"), fixture("next.b.sig"));
  EXPECT_EQ(post("/local/update/apply"), (json::Value{{"ok", true}}));
  EXPECT_EQ(daemon_->wait(60s), 0) << daemon_->output();
  ASSERT_TRUE(eventually([&] { return status().value("version", "") == "0.9.8"; }, 60s))
      << daemon_->output();
  EXPECT_EQ(platform::sha256Hex(readFile(exe_)).value(),
            platform::sha256Hex(readFile(fsPath(next()))).value());
  EXPECT_EQ(readFile(dir_.path() / "accepted-release.json"), "{\"version\":\"0.9.8\"}\n");
  std::cout << "---- old and new program's log\n" << daemon_->output() << "----\n";
}

}  // namespace
}  // namespace wendlo::e2e
