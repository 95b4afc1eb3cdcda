/*
 * Runs real child processes through the platform layer and checks what comes back: output, exit
 * code, errors and whether processes are still alive. The tests build a spec with childSpec, whose
 * first argument picks what the child does; short-lived children go through runCapture, while long
 * sleepers are started directly and then cancelled or killed. Where a further process is involved,
 * the child writes its pid to a marker file, which the test polls before acting. The PATH lookup
 * test starts no process, but changes the environment and working folder of the whole test
 * program.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "php/support.hpp"
#include "test_support/tempdir.hpp"
#include "util/strings.hpp"

using namespace wendlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

platform::ProcessSpec childSpec(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = test::childPath();
  spec.args = std::move(args);
  spec.hideWindow = true;
  return spec;
}

// A failed start or a timeout is recorded as a non-fatal failure and gives an empty string, so the
// caller's comparison still runs. The exit code is not checked here.
std::string run(platform::ProcessSpec spec) {
  auto r = platform::runCapture(Context::background(), std::move(spec), 20s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? r->output : "";
}

// Windows text output turns "\n" into "\r\n"; dropping every '\r' lets one expected string serve
// all platforms.
std::string lines(std::string s) {
  std::erase(s, '\r');
  return s;
}

}  // namespace

TEST(Process, ArgumentsReachTheChildUnchanged) {
  // Each argument must arrive as one, whatever quoting it needs on the way.
  std::vector<std::string> args = {"plain",
                                   "two words",
                                   "quote \" inside",
                                   "trailing\\",
                                   "back\\\\slashes\\\" and quote",
                                   "",
                                   "semi;colon&amp|pipe"};
  // The child takes "args" as its command and prints only what follows, so it is absent from the
  // expected text. The empty argument must show up as a blank line, which reveals it if it gets
  // lost.
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(lines(run(childSpec(all))), want);
}

TEST(Process, EnvironmentAndWorkingFolder) {
  test::TempDir dir;
  test::ScopedEnv inherited("WENDLO_TEST_INHERITED", "from-parent");
  // Set in the parent so that unsetEnv has something to remove; otherwise "<unset>" would prove
  // nothing.
  test::ScopedEnv removed("WENDLO_TEST_REMOVED", "still-here");

  struct Case {
    std::string var;
    std::string want;
  } cases[] = {
      {"WENDLO_TEST_INHERITED", "from-parent"},
      {"WENDLO_TEST_SET", "new value"},
      {"WENDLO_TEST_REMOVED", "<unset>"},
  };
  for (const auto& c : cases) {
    auto spec = childSpec({"env", c.var});
    // The same name is given twice on purpose: the later entry must win, so the child prints "new
    // value".
    spec.setEnv = {{"WENDLO_TEST_SET", "old"}, {"WENDLO_TEST_SET", "new value"}};
    spec.unsetEnv = {"WENDLO_TEST_REMOVED"};
    EXPECT_EQ(lines(run(spec)), c.want + "\n") << c.var;
  }

  auto spec = childSpec({"cwd"});
  spec.dir = pathString(dir.path());
  // Compares the folders themselves rather than their spelling, since the child may report the
  // same folder by another path, such as one with symlinks resolved.
  EXPECT_EQ(fs::equivalent(fs::path(std::string(trimSpace(run(spec)))), dir.path()), true);
}

TEST(Process, ExitCodesAndStartErrors) {
  // A non-zero exit code is still a successful capture; the error side is for runs that gave no
  // result.
  for (int code : {0, 3, 42}) {
    auto r =
        platform::runCapture(Context::background(), childSpec({"exit", std::to_string(code)}), 20s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exitCode, code);
  }

  test::TempDir dir;
  platform::ProcessSpec missing;
  missing.program = pathString(dir.path() / "no-such-program");
  auto r = platform::Process::start(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << r.error().message();

  // The program itself exists here, so only the working folder can make the start fail.
  auto badDir = childSpec({"exit", "0"});
  badDir.dir = pathString(dir.path() / "no-such-folder");
  EXPECT_FALSE(platform::Process::start(badDir).has_value());
}

TEST(Process, CancellingTheBoundContextKillsTheChild) {
  auto [ctx, cancel] = Context::background().withCancel();
  auto spec = childSpec({"sleep", "60000"});
  spec.killOn = ctx;
  auto p = platform::Process::start(spec);
  ASSERT_TRUE(p.has_value()) << p.error().message();

  // Running out of time in wait() ends only the waiting: the child must still be running
  // afterwards, unlike when the context in killOn is cancelled.
  auto [shortCtx, stop] = Context::background().withTimeout(100ms);
  auto early = (*p)->wait(shortCtx);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().is(ErrorKind::Deadline));
  EXPECT_FALSE((*p)->exited());

  // Left alone, the child would sleep 60 s and return 0, so a non-zero code within 5 s shows that
  // the cancellation ended it.
  auto started = Clock::now();
  cancel();
  auto [waitCtx, stopWait] = Context::background().withTimeout(10s);
  auto code = (*p)->wait(waitCtx);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_NE(*code, 0);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE((*p)->exited());
}

TEST(Process, KillEndsEverythingTheChildStarted) {
  test::TempDir dir;
  fs::path marker = dir.path() / "grandchild.pid";
  auto p = platform::Process::start(childSpec({"tree", pathString(marker)}));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The file exists for a moment before the pid is written, so its size is checked too. The child
  // writes it only after its own child has started.
  ASSERT_TRUE(
      test::eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 20s))
      << "the child did not start its own child";
  EXPECT_TRUE((*p)->unitRunning());

  (*p)->kill();
  EXPECT_TRUE(test::eventually([&] { return !(*p)->unitRunning(); }))
      << "a process of the child's unit survived kill()";
  auto [ctx, stop] = Context::background().withTimeout(10s);
  EXPECT_TRUE((*p)->wait(ctx).has_value());
}

TEST(Process, AContainedChildDiesWithItsOwner) {
  test::TempDir dir;
  fs::path marker = dir.path() / "contained.pid";
  auto spec = childSpec({"owner", pathString(marker)});
  spec.contain = false;  // so that kill() ends only the owner
  auto owner = platform::Process::start(spec);
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  ASSERT_TRUE(
      test::eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 20s));
  // Stays 0 if the file holds no number, which the next assertion catches before the pid is used.
  int pid = 0;
  std::ifstream(marker) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::pidAlive(pid));

  (*owner)->kill();
  EXPECT_TRUE(test::eventually([&] { return !test::pidAlive(pid); }))
      << "the owner's contained child outlived it";
}

TEST(Process, RunCaptureTimeoutKillsTheChild) {
  auto started = Clock::now();
  auto r = platform::runCapture(Context::background(), childSpec({"sleep", "60000"}), 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Deadline)) << r.error().message();
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(LookPath, SearchesThePathButNeverTheCurrentFolder) {
  test::TempDir dir;
  fs::path a = dir.path() / "a", b = dir.path() / "b", cwd = dir.path() / "cwd";
  for (const auto& d : {a, b, cwd}) fs::create_directories(d);
  std::string suffix(platform::executableSuffix());
  auto makeExe = [](const fs::path& p) {
    test::writeFile(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
  };
  makeExe(cwd / ("only-here" + suffix));
  makeExe(b / ("tool" + suffix));
  // Executable, but its name has an extension that is not in PATHEXT: looking up "notes" must not
  // find it.
  makeExe(a / "notes.txt");
  // Outside Windows, a file without the execute permission is skipped.
  test::writeFile(a / "tool", "not executable");
  if (suffix.empty()) fs::permissions(a / "tool", fs::perms::owner_read | fs::perms::owner_write);
  // On Windows the extensions of PATHEXT are tried in order; a batch file counts as a program.
  test::writeFile(a / "script.bat", "@exit 0\r\n");

  auto oldCwd = fs::current_path();
  // Makes the "." and empty PATH entries below point at the folder holding only-here, so a lookup
  // that honoured either would find it.
  fs::current_path(cwd);
  char sep = suffix.empty() ? ':' : ';';
  test::ScopedEnv path("PATH",
                       std::string(".") + sep + "" + sep + pathString(a) + sep + pathString(b));
  test::ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");

  // Folder a comes before b in PATH, yet its "tool" does not qualify, so the search must go on to
  // b instead of stopping at the first matching name.
  auto tool = platform::lookPath("tool");
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  EXPECT_TRUE(fs::equivalent(fsPath(*tool), b / ("tool" + suffix))) << *tool;

  auto onlyHere = platform::lookPath("only-here");
  EXPECT_FALSE(onlyHere.has_value()) << "found in the current folder: " << *onlyHere;
  // The first operand keeps error() from being called when the lookup wrongly succeeded.
  EXPECT_TRUE(!onlyHere && onlyHere.error().is(ErrorKind::NotFound));

  if (!suffix.empty()) {
    auto script = platform::lookPath("script");
    ASSERT_TRUE(script.has_value());
    EXPECT_TRUE(fs::equivalent(fsPath(*script), a / "script.bat"));
  }
  EXPECT_FALSE(platform::lookPath("notes").has_value());
  // The working folder is shared by the whole program, and childPath() falls back to it when
  // WENDLO_BIN_DIR is not set.
  fs::current_path(oldCwd);
}
