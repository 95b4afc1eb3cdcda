#include "update/update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "httpd/httpd.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"
#include "platform/system/env.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"
#include "test_support/tempdir.hpp"
#include "update/signing.hpp"
#include "util/asio.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace wendlo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::listDir;
using test::readFile;
using test::writeFile;

std::string sha(const std::string& data) {
  return platform::sha256Hex(data).value();
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Versions, SplitAndCompare) {
  struct {
    const char* v;
    Version want;
  } splits[] = {
      {"v1.2.3", {1, 2, 3}},
      {"1.2.3-rc.1", {1, 2, 3}},
      {"1.2.3+build5", {1, 2, 3}},
      {"1.2-rc.3", {1, 2, 3}},
      {"1.2", {1, 2, 0}},
      {"V1.2.3", {0, 2, 3}},
      {"1.x.3", {1, 0, 3}},
      {"", {0, 0, 0}},
      {" 0.9.7\n", {0, 9, 7}},
      {"1.2.3.4", {1, 2, 3}},
      {"99999999999999999999.1", {INT64_MAX, 1, 0}},
  };
  for (auto& c : splits) EXPECT_EQ(splitV(c.v), c.want) << c.v;

  struct {
    const char* latest;
    bool newer;
  } against097[] = {{"0.9.8", true},       {"v0.10.0", true}, {"1.0", true},      {"0.9.7", false},
                    {"0.9.7-beta", false}, {"v0.9.6", false}, {"0.9.7.1", false}, {"", false}};
  for (auto& c : against097) EXPECT_EQ(semverNewer("0.9.7", c.latest), c.newer) << c.latest;
}

TEST(Artifacts, KeysInstallLocationAndHint) {
  EXPECT_EQ(artifactKey("windows", "amd64", true), "windows-amd64");
  EXPECT_EQ(artifactKey("windows", "amd64", false), "windows-amd64-cli");
  EXPECT_EQ(artifactKey("linux", "amd64", false), "linux-amd64");
  EXPECT_EQ(artifactKey("linux", "arm64", true), "linux-arm64");

  std::string base = platform::joinPath(platform::joinPath("Q:", "Users"), "Ann");
  std::string inside = platform::joinPath(base, "Programs/Wendlo/wendlod.exe");
  EXPECT_TRUE(installedAt(inside, base));
  EXPECT_TRUE(installedAt(upper(inside), base));
  EXPECT_FALSE(installedAt(platform::joinPath(base, "Programs/WendloX/wendlod.exe"), base));
  EXPECT_FALSE(installedAt(platform::joinPath(base, "Programs/Wendlo"), base));
  EXPECT_FALSE(installedAt(inside, ""));

  struct {
    const char* path;
    bool managed;
  } packaged[] = {{"/usr/bin/wendlod", true},         {"/srv/root/usr/bin/wendlod", true},
                  {"/usr/local/bin/wendlod", false},  {"/opt/wendlo/wendlod", false},
                  {"/home/ann/bin/wendlod", false},   {"/home/ann/usr/wendlod", false},
                  {"/home/ann/usrbin/wendlod", false}};
  for (auto& c : packaged) EXPECT_EQ(packageManagedAt(c.path), c.managed) << c.path;

  std::string hint = cfaHint(Error("x", ErrorKind::NotFound));
  EXPECT_EQ(hint.rfind(" \u2014 the app folder may be blocked", 0), 0u) << hint;
  EXPECT_EQ(cfaHint(Error::wrap("outer", Error("x", ErrorKind::NotFound))), hint);
  EXPECT_EQ(cfaHint(Error("x", ErrorKind::Other)), "");
}

TEST(ManifestJSON, TypesCaseAndNulls) {
  Manifest m;
  ASSERT_TRUE(json::decode(R"({"VERSION":"1.0","Files":{"k":{"url":"/dl/a","sha256":"AB","size":3}},
                               "installer":null,"extra":[1]})",
                           m));
  EXPECT_EQ(m.Version, "1.0");
  EXPECT_EQ(m.Files.at("k").URL, "/dl/a");
  EXPECT_EQ(m.Files.at("k").Size, 3);
  EXPECT_FALSE(m.Installer);

  for (const char* bad : {R"({"version":1})", R"({"files":[]})", R"({"installer":"x"})",
                          R"({"files":{"k":{"size":"3"}}})", R"([])"}) {
    Manifest x;
    EXPECT_FALSE(json::decode(bad, x)) << bad;
  }
}

// A release service for the updater: the manifest and files it is given, with a count of the
// requests each path received.
class Release {
 public:
  Release() {
    auto s = httpd::Server::listen("127.0.0.1", 0, [this](const httpd::Request& r) {
      std::unique_lock lock(mu_);
      std::string path(r.path());
      hits_[path]++;
      if (path == "/dl/latest.json" && hold_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 20s, [&] { return !hold_; });
      }
      auto it = files_.find(path);
      if (it == files_.end()) return httpd::Response::text(404, "not found\n");
      return httpd::Response{200, {}, it->second, {}};
    });
    EXPECT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  ~Release() {
    release();
    server_->stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void put(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[path] = body;
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  std::string get(const std::string& path) {
    std::lock_guard lock(mu_);
    return files_[path];
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  // Holds manifest requests until release().
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // A manifest naming `version` with this build's program file.
  void publish(const std::string& version, const std::string& program, const std::string& digest) {
    json::Ordered files;
    files[key()] = {{"url", "/dl/prog"}, {"sha256", digest}, {"size", program.size()}};
    put("/dl/prog", program);
    put("/dl/latest.json",
        json::encode(
            json::Ordered{{"version", version}, {"notes_url", "https://n/"}, {"files", files}}));
  }
  static std::string key() { return artifactKey(platform::osName(), platform::archName(), false); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  bool hold_ = false, held_ = false;
  std::unique_ptr<httpd::Server> server_;
};

TEST(Check, RecordsOutcomes) {
  Release rel;
  State st({rel.url() + "/", "0.9.7", false});
  EXPECT_EQ(st.Snapshot().CheckedAt, std::chrono::system_clock::time_point{});

  rel.put("/dl/latest.json", R"({"version":"0.9.7"})");
  ASSERT_TRUE(st.Check(Context::background()));
  auto s = st.Snapshot();
  EXPECT_FALSE(s.Available);
  EXPECT_FALSE(s.Required);
  EXPECT_EQ(s.Err, "");
  EXPECT_NE(s.CheckedAt, std::chrono::system_clock::time_point{});

  rel.put("/dl/latest.json",
          R"({"version":"1.2.0","min_supported":"1.0.0","notes_url":"https://notes/"})");
  ASSERT_TRUE(st.Check(Context::background()));
  s = st.Snapshot();
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.Required);
  EXPECT_EQ(s.Latest, "1.2.0");
  EXPECT_EQ(s.NotesURL, "https://notes/");

  rel.put("/dl/latest.json", R"({"version":"1.2.0","min_supported":""})");
  ASSERT_TRUE(st.Check(Context::background()));
  EXPECT_FALSE(st.Snapshot().Required);

  // Failures keep what the last good check found.
  struct {
    const char* body;  // nullptr: no manifest at all (404)
    const char* err;
  } failures[] = {{nullptr, "manifest: HTTP 404"},
                  {"{}", "manifest: empty version"},
                  {"{\"version\":", "manifest: bad json"},
                  {"{\"version\":7}", "manifest: bad json"}};
  for (auto& f : failures) {
    SCOPED_TRACE(f.err);
    Release r2;
    State st2({r2.url(), "0.9.7", false});
    r2.put("/dl/latest.json", R"({"version":"0.9.9"})");
    ASSERT_TRUE(st2.Check(Context::background()));
    if (f.body) {
      r2.put("/dl/latest.json", f.body);
    } else {
      r2.remove("/dl/latest.json");
    }
    EXPECT_FALSE(st2.Check(Context::background()));
    s = st2.Snapshot();
    EXPECT_EQ(s.Err, f.err);
    EXPECT_EQ(s.Latest, "0.9.9");
    EXPECT_TRUE(s.Available);
  }

  State down({"http://127.0.0.1:1", "0.9.7", false});
  EXPECT_FALSE(down.Check(Context::background()));
  EXPECT_NE(down.Snapshot().Err, "");
}

// The updater working on a stand-in executable in a temporary folder.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / ("wendlod" + std::string(platform::executableSuffix()));
    writeFile(exe_, "old program");
  }
  Options opts() {
    Options o;
    o.server = rel_.url();
    o.current = "0.9.7";
    o.args = {"run", "-no-tray"};
    o.exePath = pathString(exe_);
    if (adjust_) adjust_(o);
    o.launch = [this](const std::string& prog, const std::vector<std::string>& args) -> Result<> {
      std::lock_guard lock(mu_);
      if (!args.empty() && args[0] == kWatchCommand) {
        watches_.push_back(prog);
        for (auto& a : args) watches_.push_back(a);
        if (watchFails_) return fail(Error("the kept copy is no program"));
        return {};
      }
      launched_.push_back(prog);
      for (auto& a : args) launched_.push_back(a);
      programAtLaunch_ = readFile(fsPath(prog));
      if (launchError_) return fail(*launchError_);
      return {};
    };
    return o;
  }
  // The folder holds the untouched executable and nothing else.
  void expectUntouched() {
    EXPECT_EQ(readFile(exe_), "old program");
    EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{pathString(exe_.filename())});
  }

  test::TempDir dir_;
  fs::path exe_;
  Release rel_;
  std::mutex mu_;
  std::vector<std::string> launched_;
  std::vector<std::string> watches_;  // the watch's program and arguments
  bool watchFails_ = false;
  std::string programAtLaunch_;
  std::optional<Error> launchError_;
  std::function<void(Options&)> adjust_;  // changes the options before a State is made
};

TEST_F(ApplyTest, SwapsStartsTheNewProgramAndCleansUpAfter) {
  rel_.publish("0.9.8", "new program", upper(sha("new program")));
  State st(opts());
  auto r = st.Apply(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(launched_,
            (std::vector<std::string>{pathString(exe_), "run", "-no-tray", "-relaunch"}));
  EXPECT_EQ(programAtLaunch_, "new program");
  EXPECT_EQ(readFile(exe_), "new program");
  fs::path old = exe_;
  old += ".old";
  EXPECT_EQ(readFile(old), "old program");
  EXPECT_FALSE(st.Snapshot().Applying);

  // Leftovers of every kind go at the next start.
  for (auto name : {kTempName, kBinName, kSetupName}) writeFile(dir_.path() / name, "x");
  EXPECT_EQ(Cleanup(pathString(exe_)), Previous::Removed);
  EXPECT_EQ(Cleanup(pathString(exe_)), Previous::None);
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{pathString(exe_.filename())});
  EXPECT_EQ(readFile(exe_), "new program");
}

// With a dashboard port to watch on, the update keeps a copy of the program and the watch's plan
// beside it (a watch that cannot start takes them away again); the next start leaves them while
// the plan is there. A rollback's reason is the error the status shows, through checks, until the
// next attempt.
TEST_F(ApplyTest, KeptCopyStaysWhileTheWatchRunsAndARollbackIsShown) {
  rel_.publish("0.9.8", "new program", sha("new program"));
  adjust_ = [](Options& o) { o.dashboardPort = 4999; };
  watchFails_ = true;
  State st(opts());
  ASSERT_TRUE(st.Apply(Context::background()));
  const fs::path kept = dir_.path() / kPreviousDir;
  EXPECT_EQ(watches_.size(), 3u);
  EXPECT_FALSE(fs::exists(kept));

  // What an update whose watch runs leaves.
  writeFile(kept / exe_.filename(), "old program");
  writeFile(kept / kWatchPlan, "{}");
  EXPECT_NE(Cleanup(pathString(exe_)), Previous::None);
  EXPECT_TRUE(fs::exists(kept / exe_.filename())) << "the watch may still put it back";
  fs::remove(kept / kWatchPlan);  // the watch has ended
  EXPECT_FALSE(removePrevious(Context::background(), pathString(exe_), std::chrono::minutes(1)));
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{pathString(exe_.filename())});

  writeFile(dir_.path() / kRollbackNote, "update to 0.9.8 failed: why\n");
  EXPECT_EQ(takeRollbackNote(pathString(exe_)), "update to 0.9.8 failed: why");
  EXPECT_FALSE(fs::exists(dir_.path() / kRollbackNote));
  EXPECT_EQ(takeRollbackNote(pathString(exe_)), "");
  State back(opts());
  back.noteRollback("update to 0.9.8 failed: why");
  ASSERT_TRUE(back.Check(Context::background()));
  EXPECT_EQ(back.Snapshot().Err, "update to 0.9.8 failed: why");
  rel_.publish("0.9.8", "new program", sha("other"));
  EXPECT_FALSE(back.Apply(Context::background()));
  EXPECT_EQ(back.Snapshot().Err, "download: sha256 mismatch");
}

// A previous executable that cannot be deleted yet (a folder stands in for a file its ending
// process still holds) does not hold up start-up: Cleanup tries once, and the retries run where
// they can be cancelled.
TEST_F(ApplyTest, HeldPreviousProgramIsLeftToTheBackground) {
  fs::path old = exe_;
  old += ".old";
  writeFile(old / "held", "x");
  writeFile(dir_.path() / kTempName, "x");
  EXPECT_EQ(Cleanup(pathString(exe_)), Previous::Held);
  EXPECT_TRUE(fs::exists(old / "held"));
  EXPECT_FALSE(fs::exists(dir_.path() / kTempName));

  EXPECT_FALSE(removePrevious(Context::background(), pathString(exe_), 0ms));
  auto [ctx, cancel] = Context::background().withCancel();
  std::jthread canceler([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(removePrevious(ctx, pathString(exe_), std::chrono::hours(1)));
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1)) << "cancellation ends the retries";
  EXPECT_TRUE(fs::exists(old / "held"));

  // Once its process lets go (a plain file again), it is removed.
  fs::remove_all(old);
  writeFile(old, "old program");
  EXPECT_TRUE(removePrevious(Context::background(), pathString(exe_), std::chrono::minutes(1)));
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{pathString(exe_.filename())});
}

// The installer that started the new program may still be ending and hold its file: it is retried
// in the background too, and its removal is no "previous version removed".
TEST_F(ApplyTest, HeldInstallerIsLeftToTheBackground) {
  const fs::path setup = dir_.path() / kSetupName;
  writeFile(setup / "held", "x");
  EXPECT_EQ(Cleanup(pathString(exe_)), Previous::Held);
  EXPECT_FALSE(removePrevious(Context::background(), pathString(exe_), 0ms));
  EXPECT_TRUE(fs::exists(setup / "held"));

  // Once the installer has ended (a plain file again), it is removed.
  fs::remove_all(setup);
  writeFile(setup, "installer");
  EXPECT_FALSE(removePrevious(Context::background(), pathString(exe_), std::chrono::minutes(1)));
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{pathString(exe_.filename())});
}

TEST_F(ApplyTest, EveryFailureLeavesTheProgramAsItWas) {
  const std::string prog = "new program";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;  // the error, also kept in the state (prefix match)
  };
  Case cases[] = {
      {"digest of other bytes, upper case",
       [&] { rel_.publish("0.9.8", prog, upper(sha("other"))); }, "download: sha256 mismatch"},
      {"empty digest", [&] { rel_.publish("0.9.8", prog, ""); }, "download: sha256 mismatch"},
      {"file missing on the service",
       [&] {
         rel_.publish("0.9.8", prog, sha(prog));
         rel_.put("/dl/latest.json", R"({"version":"0.9.8","files":{")" + Release::key() +
                                         R"(":{"url":"/dl/gone","sha256":"ab"}}})");
       },
       "download: HTTP 404"},
      {"no file for this build",
       [&] {
         rel_.put("/dl/latest.json", R"({"version":"0.9.8","files":{"other-os":{"url":"/x"}}})");
       },
       "no artifact for " + Release::key()},
      {"already on the latest version", [&] { rel_.publish("0.9.7", prog, sha(prog)); },
       "already on the latest version"},
      {"new program does not start",
       [&] {
         rel_.publish("0.9.8", prog, sha(prog));
         launchError_ = Error("start: bad executable format");
       },
       "relaunch: start: bad executable format"},
      {"download over the size limit",
       [&] {
         const std::string big((1 << 20) + 1, 'b');
         rel_.publish("0.9.8", big, sha(big));
         adjust_ = [](Options& o) { o.downloadLimit = 1 << 20; };
       },
       "download: larger than 1 MiB"},
      {"the download cannot be written to the disk",
       [&] {
         rel_.publish("0.9.8", prog, sha(prog));
         adjust_ = [](Options& o) {
           o.writeNew = [](const std::string& path, std::string_view data) -> Result<> {
             if (data.empty()) return platform::writeNewFile(path, data);
             return fail(Error("flush wendlo-update.tmp: no space left on device", ErrorKind::Io));
           };
         };
       },
       "download: flush wendlo-update.tmp: no space left on device"},
      {"the program's folder cannot be written",
       [&] {
         rel_.publish("0.9.8", prog, sha(prog));
         adjust_ = [](Options& o) {
           o.writeNew = [](const std::string&, std::string_view) -> Result<> {
             return fail(Error("open wendlo-update.tmp: read-only file system", ErrorKind::Io));
           };
         };
       },
       "update: open wendlo-update.tmp: read-only file system"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    launched_.clear();
    launchError_.reset();
    adjust_ = nullptr;
    c.arrange();
    State st(opts());
    auto r = st.Apply(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << r.error().message();
    EXPECT_EQ(st.Snapshot().Err, r.error().message());
    EXPECT_FALSE(st.Snapshot().Applying);
    expectUntouched();
  }
  // Nothing was fetched when there was nothing newer, nor into a folder that cannot be written.
  EXPECT_EQ(rel_.hits("/dl/prog"), 5);
}

// The new file cannot be moved in after the old one was moved aside: the old one is put back, and
// neither the moved-aside copy nor the download is left.
TEST_F(ApplyTest, FailedMoveInPutsTheOldProgramBack) {
  rel_.publish("0.9.8", "new program", sha("new program"));
  std::vector<std::string> renames;
  adjust_ = [&](Options& o) {
    o.rename = [&](const std::string& from, const std::string& to) -> Result<> {
      const std::string step =
          pathString(fsPath(from).filename()) + " -> " + pathString(fsPath(to).filename());
      renames.push_back(step);
      if (step == "wendlo-update.bin -> " + pathString(exe_.filename())) {
        return fail(Error("rename: access is denied", ErrorKind::Io));
      }
      return platform::renameFile(from, to);
    };
  };
  State st(opts());
  auto r = st.Apply(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "swap: rename: access is denied");
  EXPECT_EQ(st.Snapshot().Err, r.error().message());
  const std::string exe = pathString(exe_.filename());
  EXPECT_EQ(renames, (std::vector<std::string>{
                         "wendlo-update.tmp -> wendlo-update.bin", exe + " -> " + exe + ".old",
                         "wendlo-update.bin -> " + exe, exe + ".old -> " + exe}));
  EXPECT_TRUE(launched_.empty());
  expectUntouched();
}

TEST_F(ApplyTest, RefusedMoveAsideLeavesTheProgram) {
  // A folder in the way of the old file's name makes moving the executable aside fail, whatever
  // rights the test runs with.
  fs::path old = exe_;
  old += ".old";
  fs::create_directories(old / "keep");
  rel_.publish("0.9.8", "new program", sha("new program"));
  State st(opts());
  auto r = st.Apply(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("swap: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(readFile(exe_), "old program");
  EXPECT_EQ(listDir(dir_.path()),
            (std::set<std::string>{pathString(exe_.filename()), pathString(old.filename())}));
}

TEST_F(ApplyTest, ASecondApplyIsRefusedWhileOneRuns) {
  rel_.publish("0.9.8", "new program", sha("new program"));
  rel_.hold();
  State st(opts());
  Result<> first;
  std::thread t([&] { first = st.Apply(Context::background()); });
  ASSERT_TRUE(rel_.waitHeld());
  EXPECT_TRUE(st.Snapshot().Applying);
  auto second = st.Apply(Context::background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "update already in progress");
  EXPECT_EQ(st.Snapshot().Err, "");
  rel_.release();
  t.join();
  EXPECT_TRUE(first) << first.error().message();
  EXPECT_FALSE(st.Snapshot().Applying);
}

// A program of the system's package manager reports the newer version but leaves the update to
// the package manager: nothing is fetched and nothing changes.
TEST_F(ApplyTest, PackageManagedProgramLeavesTheUpdateToThePackageManager) {
  if (platform::osName() == "windows") {
    GTEST_SKIP() << "Windows programs come from the installer, not a package manager";
  }
  fs::create_directories(dir_.path() / "root/usr/bin");
  exe_ = dir_.path() / "root/usr/bin/wendlod";
  writeFile(exe_, "old program");
  rel_.publish("0.9.8", "new program", sha("new program"));
  State st(opts());
  auto r = st.Apply(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kPackageManagedError);
  auto s = st.Snapshot();
  EXPECT_EQ(s.Err, kPackageManagedError);
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.Latest, "0.9.8");
  EXPECT_EQ(rel_.hits("/dl/prog"), 0);
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(readFile(exe_), "old program");
  EXPECT_EQ(listDir(exe_.parent_path()), std::set<std::string>{"wendlod"});
}

TEST_F(ApplyTest, InstalledCopyRunsTheInstaller) {
  if (platform::osName() != "windows") {
    GTEST_SKIP() << "the release installer is a Windows program; other systems swap in place";
  }
  fs::path local = dir_.path() / "local";
  fs::create_directories(local / "Programs" / "Wendlo");
  exe_ = local / "Programs" / "Wendlo" / "wendlod.exe";
  writeFile(exe_, "old program");
  test::ScopedEnv localAppData("LOCALAPPDATA", pathString(local));
  rel_.put("/dl/setup.exe", "installer");
  rel_.put("/dl/latest.json",
           json::encode(json::Ordered{
               {"version", "0.9.8"},
               {"files", {{Release::key(), {{"url", "/dl/prog"}, {"sha256", sha("p")}}}}},
               {"installer", {{"url", "/dl/setup.exe"}, {"sha256", sha("installer")}}}}));
  State st(opts());
  auto r = st.Apply(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  fs::path setup = exe_.parent_path() / kSetupName;
  ASSERT_EQ(launched_.size(), 5u);
  EXPECT_EQ(launched_[0], pathString(setup));
  EXPECT_EQ(std::vector<std::string>(launched_.begin() + 1, launched_.begin() + 4),
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
  EXPECT_EQ(launched_[4].rfind("/LOG=", 0), 0u);
  EXPECT_TRUE(hasSuffix(launched_[4], "\\wendlo-update.log")) << launched_[4];
  EXPECT_EQ(readFile(setup), "installer");
  EXPECT_EQ(readFile(exe_), "old program");

  // An installer that cannot start is removed again.
  launched_.clear();
  launchError_ = Error("no");
  State st2(opts());
  auto r2 = st2.Apply(Context::background());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "launch installer: no");
  EXPECT_FALSE(fs::exists(setup));

  // An installer that cannot be had is never started, and nothing of it stays.
  launchError_.reset();
  struct {
    const char* name;
    const char* installerURL;
    std::string digest;
    const char* err;
  } failures[] = {
      {"digest of other bytes", "/dl/setup.exe", sha("other"), "download: sha256 mismatch"},
      {"missing on the service", "/dl/gone.exe", sha("installer"), "download: HTTP 404"},
  };
  for (auto& f : failures) {
    SCOPED_TRACE(f.name);
    launched_.clear();
    rel_.put("/dl/latest.json",
             json::encode(json::Ordered{
                 {"version", "0.9.8"},
                 {"files", {{Release::key(), {{"url", "/dl/prog"}, {"sha256", sha("p")}}}}},
                 {"installer", {{"url", f.installerURL}, {"sha256", f.digest}}}}));
    State failing(opts());
    auto fr = failing.Apply(Context::background());
    ASSERT_FALSE(fr);
    EXPECT_EQ(fr.error().message(), f.err);
    EXPECT_EQ(failing.Snapshot().Err, f.err);
    EXPECT_TRUE(launched_.empty());
    EXPECT_EQ(readFile(exe_), "old program");
    EXPECT_EQ(listDir(exe_.parent_path()), std::set<std::string>{"wendlod.exe"});
  }
}

// An installer update whose new version does not answer is taken back whole: every file and
// folder that the installer writes into the installation is as it was, what it added is gone
// again, and nothing else in the folder is touched.
TEST_F(ApplyTest, AnInstallerUpdateIsTakenBackWhole) {
  if (platform::osName() != "windows") {
    GTEST_SKIP() << "the release installer is a Windows program; other systems swap in place";
  }
  struct Case {
    const char* name;
    bool runtime;  // the installation had a PHP runtime before the update
    bool loader;   // and a WebView2 loader
  } cases[] = {{"runtime replaced, loader added", true, false},
               {"loader replaced, runtime added", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path local = dir.path() / "local", inst = local / "Programs" / "Wendlo";
    test::ScopedEnv localAppData("LOCALAPPDATA", pathString(local));
    // The update log goes to the temporary folder.
    test::ScopedEnv tmp("TMP", pathString(dir.path())), temp("TEMP", pathString(dir.path()));
    exe_ = inst / "wendlod.exe";
    writeFile(exe_, "old program");
    writeFile(inst / "wendlod-cli.exe", "old console program");
    writeFile(inst / "uninstall.exe", "old uninstaller");
    if (c.runtime) {
      writeFile(inst / "runtime" / "php" / "php.exe", "old php");
      writeFile(inst / "runtime" / "php" / "ext" / "a.dll", "old extension");
    }
    if (c.loader) writeFile(inst / "WebView2Loader.dll", "old loader");
    writeFile(inst / "notes.txt", "the user's");
    rel_.put("/dl/setup.exe", "installer");
    rel_.put("/dl/latest.json",
             json::encode(json::Ordered{
                 {"version", "0.9.8"},
                 {"files", {{Release::key(), {{"url", "/dl/prog"}, {"sha256", sha("p")}}}}},
                 {"installer", {{"url", "/dl/setup.exe"}, {"sha256", sha("installer")}}}}));
    adjust_ = [](Options& o) {
      o.dashboardPort = 1;  // where nothing answers
      o.comeBackWait = 200ms;
    };
    watches_.clear();
    State st(opts());
    ASSERT_TRUE(st.Apply(Context::background()));
    const fs::path kept = inst / kPreviousDir;
    ASSERT_EQ(watches_, (std::vector<std::string>{pathString(kept / "wendlod.exe"),
                                                  std::string(kWatchCommand),
                                                  pathString(kept / kWatchPlan)}));
    std::set<std::string> keptNames = {"uninstall.exe", "watch.json", "wendlod-cli.exe",
                                       "wendlod.exe"};
    if (c.runtime) keptNames.insert("runtime");
    if (c.loader) keptNames.insert("WebView2Loader.dll");
    EXPECT_EQ(listDir(kept), keptNames);

    // What the installer does: the files written anew, the runtime replaced as a whole.
    writeFile(exe_, "new program");
    writeFile(inst / "wendlod-cli.exe", "new console program");
    writeFile(inst / "uninstall.exe", "new uninstaller");
    fs::remove_all(inst / "runtime" / "php");
    writeFile(inst / "runtime" / "php" / "php.exe", "new php");
    writeFile(inst / "runtime" / "php" / "ext" / "b.dll", "new extension");
    writeFile(inst / "WebView2Loader.dll", "new loader");

    // The stand-in program cannot be started again; everything before that is done.
    EXPECT_EQ(Watch(Context::background(), pathString(kept / kWatchPlan)), 1);
    EXPECT_EQ(readFile(exe_), "old program");
    EXPECT_EQ(readFile(inst / "wendlod-cli.exe"), "old console program");
    EXPECT_EQ(readFile(inst / "uninstall.exe"), "old uninstaller");
    if (c.runtime) {
      EXPECT_EQ(listDir(inst / "runtime"), std::set<std::string>{"php"});
      EXPECT_EQ(readFile(inst / "runtime" / "php" / "php.exe"), "old php");
      EXPECT_EQ(listDir(inst / "runtime" / "php" / "ext"), std::set<std::string>{"a.dll"});
    } else {
      EXPECT_FALSE(fs::exists(inst / "runtime"));
    }
    if (c.loader) {
      EXPECT_EQ(readFile(inst / "WebView2Loader.dll"), "old loader");
    } else {
      EXPECT_FALSE(fs::exists(inst / "WebView2Loader.dll"));
    }
    EXPECT_EQ(readFile(inst / "notes.txt"), "the user's");
    EXPECT_EQ(takeRollbackNote(pathString(exe_)).rfind("update to 0.9.8 failed: ", 0), 0u);
    std::set<std::string> left = listDir(inst);
    left.erase(std::string(kPreviousDir));  // removed by the previous version once it runs
    left.erase(std::string(kSetupName));
    std::set<std::string> want = {"notes.txt", "uninstall.exe", "wendlod-cli.exe", "wendlod.exe"};
    if (c.runtime) want.insert("runtime");
    if (c.loader) want.insert("WebView2Loader.dll");
    EXPECT_EQ(left, want);
  }
}

// A build with release keys A and B against a service whose manifest and signature the test sets.
class SignedApplyTest : public ApplyTest {
 protected:
  Options opts() {
    Options o = ApplyTest::opts();
    o.releaseKeys = {a_.publicPEM(), b_.publicPEM()};
    o.acceptedPath = pathString(accepted_);
    return o;
  }
  // Publishes `version` with the new program, signed by `key` (unsigned without one).
  void publish(const std::string& version, const test::SigningKey* key) {
    rel_.publish(version, "new program", sha("new program"));
    if (key) {
      rel_.put(std::string(kSignaturePath), key->sigFile(rel_.get("/dl/latest.json")));
    } else {
      rel_.remove(std::string(kSignaturePath));
    }
  }
  test::SigningKey a_, b_, other_;
  test::TempDir config_;
  fs::path accepted_ = config_.path() / kAcceptedName;
};

TEST_F(SignedApplyTest, RefusalsDownloadNothing) {
  const std::string invalid = "update: manifest signature invalid";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;
  };
  Case cases[] = {
      {"no signature", [&] { publish("0.9.8", nullptr); }, "update: manifest signature missing"},
      {"an empty signature file",
       [&] {
         publish("0.9.8", nullptr);
         rel_.put(std::string(kSignaturePath), "\n");
       },
       "update: manifest signature missing"},
      {"a key the program does not hold", [&] { publish("0.9.8", &other_); }, invalid},
      {"one byte of the manifest changed",
       [&] {
         publish("0.9.8", &a_);
         std::string m = rel_.get("/dl/latest.json");
         auto at = m.find(sha("new program"));
         m[at] = m[at] == '0' ? '1' : '0';
         rel_.put("/dl/latest.json", m);
       },
       invalid},
      {"the signature of another manifest",
       [&] {
         publish("0.9.9", &a_);
         std::string older = rel_.get(std::string(kSignaturePath));
         publish("0.9.8", nullptr);
         rel_.put(std::string(kSignaturePath), older);
       },
       invalid},
      {"1 MiB of garbage",
       [&] {
         publish("0.9.8", nullptr);
         std::string junk(1 << 20, '\0');
         for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
         rel_.put(std::string(kSignaturePath), junk);
       },
       invalid},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    State st(opts());
    auto r = st.Apply(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    auto s = st.Snapshot();
    EXPECT_EQ(s.Err, c.err);
    EXPECT_EQ(s.Latest, "");  // the refused manifest counts for nothing
    EXPECT_FALSE(s.Applying);
    expectUntouched();
  }
  EXPECT_EQ(rel_.hits("/dl/prog"), 0);
  EXPECT_TRUE(launched_.empty());
  EXPECT_FALSE(fs::exists(accepted_));

  // Either key of the build will do (a key is rolled out while the old one still signs).
  publish("0.9.8", &a_);
  State st(opts());
  ASSERT_TRUE(st.Check(Context::background()));
  publish("0.9.8", &b_);
  auto r = st.Apply(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(exe_), "new program");
  EXPECT_EQ(rel_.hits("/dl/prog"), 1);
}

TEST_F(SignedApplyTest, AnOlderSignedReleaseIsRefusedAcrossRestarts) {
  // A newer release was seen (and not installed); a replay of an older signed one must not win.
  publish("0.9.9", &a_);
  {
    State st(opts());
    ASSERT_TRUE(st.Check(Context::background()));
  }
  EXPECT_EQ(readFile(accepted_), "{\"version\":\"0.9.9\"}\n");
  publish("0.9.8", &a_);
  const std::string older = "update: manifest version 0.9.8 is older than the accepted 0.9.9";
  State st(opts());
  auto r = st.Apply(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), older);
  EXPECT_EQ(st.Snapshot().Err, older);
  EXPECT_EQ(rel_.hits("/dl/prog"), 0);
  expectUntouched();

  // The same version again is no replay; a newer one moves the mark up.
  publish("0.9.9", &b_);
  EXPECT_TRUE(st.Check(Context::background()));
  publish("v0.10.0", &a_);
  EXPECT_TRUE(st.Check(Context::background()));
  EXPECT_EQ(readFile(accepted_), "{\"version\":\"v0.10.0\"}\n");
  publish("0.9.9", &a_);
  EXPECT_FALSE(st.Check(Context::background()));

  // A build without keys trusts the digests alone: no signature asked for, no mark kept.
  Options plain = ApplyTest::opts();
  plain.acceptedPath = pathString(accepted_);
  publish("0.9.8", nullptr);
  const int sigRequests = rel_.hits(std::string(kSignaturePath));
  State plainState(plain);
  EXPECT_TRUE(plainState.Check(Context::background()));
  EXPECT_EQ(rel_.hits(std::string(kSignaturePath)), sigRequests);
  EXPECT_EQ(readFile(accepted_), "{\"version\":\"v0.10.0\"}\n");
}

// A server that announces a program file and then drops the connection halfway through it.
TEST_F(ApplyTest, DownloadCutOffLeavesNothing) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string base = "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  std::atomic<bool> stop{false};
  std::thread srv([&] {
    while (!stop) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io);
      acc.accept(s, ec);
      if (ec || stop) return;
      boost::asio::streambuf buf;
      boost::asio::read_until(s, buf, "\r\n\r\n", ec);
      std::string head(boost::asio::buffers_begin(buf.data()),
                       boost::asio::buffers_end(buf.data()));
      std::string reply;
      if (head.find("latest.json") != std::string::npos) {
        std::string m = R"({"version":"0.9.8","files":{")" + Release::key() +
                        R"(":{"url":"/dl/prog","sha256":")" + sha(std::string(1000, 'x')) +
                        R"("}}})";
        reply =
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(m.size()) +
            "\r\n\r\n" + m;
      } else {
        reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
                std::string(100, 'x');
      }
      boost::asio::write(s, boost::asio::buffer(reply), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  });
  Options o = opts();
  o.server = base;
  State st(o);
  auto r = st.Apply(Context::background());
  stop = true;
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket poke(io);
  poke.connect(acc.local_endpoint(), ec);
  srv.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(st.Snapshot().Err, r.error().message());
  expectUntouched();
}

}  // namespace
}  // namespace wendlo::update
