// Desktop integration: start at login, the folder picker, the notification-area icon and the
// native window. The Windows parts run under Wine: registry read back, child processes through the
// system's command-line splitting, the icon's window and menu read back through Win32.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dashboard_deps.hpp"
#include "app/desktop_session.hpp"
#include "app/settings.hpp"
#include "desktop/desktop.hpp"
#include "platform/process/process.hpp"
#include "platform/system/env.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/tempdir.hpp"
#include "test_support/wait.hpp"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "desktop/win_icon.hpp"
#include "platform/base/wide.hpp"
#endif

namespace fs = std::filesystem;
using namespace wendlo;
using namespace wendlo::desktop;

namespace {

using test::eventually;
using test::readFile;
using test::setEnv;
using test::writeFile;

fs::path binDir() {
  return fs::path(platform::getenv("WENDLO_BIN_DIR"));
}

}  // namespace

// ---- start at login -----------------------------------------------------------------------------

TEST(Autostart, CommandLineForBothBuilds) {
  EXPECT_EQ(install::detail::runValue("C:\\p\\w.exe", "C:\\c\\config.json",
                                      install::autostartArgs(false)),
            "\"C:\\p\\w.exe\" run -config \"C:\\c\\config.json\" ");
  EXPECT_EQ(
      install::detail::runValue("C:\\p\\w.exe", "C:\\c\\config.json", install::autostartArgs(true)),
      "\"C:\\p\\w.exe\" run -config \"C:\\c\\config.json\" -background");
}

TEST(Autostart, DesktopEntryQuotesEveryPathAndSplitsBack) {
  const std::string exe = "/opt/my app/wendlod", config = "/h/a\"b$c`d\\e%f.json";
  std::string e = install::detail::desktopEntry(exe, config, "-background");
  // Inside the quotes ", `, $ and \ are escaped and % doubled; the value escaping then doubles
  // every backslash once more.
  EXPECT_NE(e.find("\nExec=\"/opt/my app/wendlod\" run -config "
                   "\"/h/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f.json\" -background\n"),
            std::string::npos)
      << e;
  EXPECT_EQ(e.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(e.find("\nType=Application\n"), std::string::npos);
  // What a desktop runs: the subcommand first, every path whole.
  auto exec = e.substr(e.find("\nExec=") + 6);
  exec = exec.substr(0, exec.find('\n'));
  EXPECT_EQ(install::detail::splitExec(exec),
            (std::vector<std::string>{exe, "run", "-config", config, "-background"}));
}

TEST(Autostart, ExecValuesSplitAsADesktopSplitsThem) {
  struct {
    std::string value;
    std::optional<std::vector<std::string>> args;
  } cases[] = {
      {"wendlod run -window", std::vector<std::string>{"wendlod", "run", "-window"}},
      {"  a   b ", std::vector<std::string>{"a", "b"}},
      {"\"/x y/p\" %f %%u", std::vector<std::string>{"/x y/p", "", "%u"}},
      {"\"a\\\\\"b\"", std::vector<std::string>{"a\"b"}},  // \\" in the file is \" in the Exec
      {"p\\sq", std::vector<std::string>{"p", "q"}},       // \s is a blank, which separates
      {"\"open", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(install::detail::splitExec(c.value), c.args);
  }
}

TEST(Autostart, EarlierFormIsRewrittenAndNothingElse) {
  using install::detail::migrateRunValue;
  EXPECT_EQ(migrateRunValue("\"C:\\p q\\w.exe\" -config \"C:\\c\\config.json\" run -background"),
            "\"C:\\p q\\w.exe\" run -config \"C:\\c\\config.json\" -background");
  EXPECT_EQ(migrateRunValue("\"C:\\w.exe\" -config \"C:\\c.json\" run "),
            "\"C:\\w.exe\" run -config \"C:\\c.json\" ");
  EXPECT_EQ(migrateRunValue("\"C:\\w.exe\" -config \"C:\\c.json\" run"),
            "\"C:\\w.exe\" run -config \"C:\\c.json\" ");
  for (const char* other : {"\"C:\\w.exe\" run -config \"C:\\c.json\" -background",
                            "\"C:\\w.exe\" -config \"C:\\c.json\" runner", "C:\\w.exe run",
                            "\"C:\\w.exe\" -config \"C:\\c.json", ""}) {
    EXPECT_EQ(migrateRunValue(other), std::nullopt) << other;
  }

  // The entry an earlier version wrote, with a line the user added: only Exec changes.
  const std::string earlier =
      "[Desktop Entry]\nType=Application\nName=wendlod\n"
      "Exec=\"/opt/my app/wendlod\" -config \"/h/a\\\\$b.json\" run -background\nHidden=true\n";
  auto now = install::detail::migrateDesktopEntry(earlier);
  ASSERT_TRUE(now);
  EXPECT_EQ(
      *now,
      "[Desktop Entry]\nType=Application\nName=wendlod\n"
      "Exec=\"/opt/my app/wendlod\" run -config \"/h/a\\\\$b.json\" -background\nHidden=true\n");
  EXPECT_EQ(install::detail::migrateDesktopEntry(*now), std::nullopt);
  EXPECT_EQ(install::detail::migrateDesktopEntry(
                install::detail::desktopEntry("/usr/bin/wendlod", "/c.json", "")),
            std::nullopt);
}

TEST(Autostart, MigrateRewritesAStoredEarlierRegistration) {
  ASSERT_TRUE(install::Uninstall());
  EXPECT_EQ(install::Migrate().value_or(true), false);  // nothing registered
  ASSERT_TRUE(install::Install("/p/wendlod", "/c/config.json", "-background"));
#ifdef _WIN32
  const std::string abs = fs::absolute("/p/wendlod").make_preferred().string();
  const std::string cfg = fs::absolute("/c/config.json").make_preferred().string();
  const std::wstring earlier =
      platform::widen("\"" + abs + "\" -config \"" + cfg + "\" run -background");
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                            0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, L"wendlod", 0, REG_SZ, reinterpret_cast<const BYTE*>(earlier.c_str()),
                 static_cast<DWORD>((earlier.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  EXPECT_EQ(install::Migrate().value_or(false), true);
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                         L"wendlod", RRF_RT_REG_SZ, nullptr, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::narrow(buf), install::detail::runValue(abs, cfg, "-background"));
#else
  fs::path entry = fs::path(platform::getenv("XDG_CONFIG_HOME")) / "autostart/wendlod.desktop";
  writeFile(entry,
            "[Desktop Entry]\nExec=\"/p/wendlod\" -config \"/c/config.json\" run -background\n");
  EXPECT_EQ(install::Migrate().value_or(false), true);
  EXPECT_EQ(readFile(entry),
            "[Desktop Entry]\nExec=\"/p/wendlod\" run -config \"/c/config.json\" -background\n");
#endif
  EXPECT_EQ(install::Migrate().value_or(true), false);  // already current
  ASSERT_TRUE(install::Uninstall());
}

TEST(Autostart, InstallReplacesReadsBackAndUninstallIsIdempotent) {
  // Starts from a known state whatever an earlier run left behind; Uninstall has to succeed
  // whether or not something is registered.
  ASSERT_TRUE(install::Uninstall());
  EXPECT_FALSE(install::Installed());

  test::TempDir dir;
  // This file is never created: neither Install nor Installed needs the program to exist.
  fs::path exe = dir.path() / "bin" / "wendlod.exe";
  auto oldCwd = fs::current_path();
  // The relative paths below are resolved against the working folder, so it is moved to a known
  // place. It belongs to the whole process and is put back afterwards, also because Windows does
  // not remove a folder that is still a process's working folder.
  fs::current_path(dir.path());
  // The first of two installs in a row. The values read back below must show cfg/config.json and
  // -background, with nothing left of first.json.
  ASSERT_TRUE(install::Install(exe.string(), "first.json", ""));
  // A relative configuration path is stored as an absolute one.
  ASSERT_TRUE(install::Install(exe.string(), "cfg/config.json", "-background"));
  fs::current_path(oldCwd);
  EXPECT_TRUE(install::Installed());
  std::string absConfig = (dir.path() / "cfg" / "config.json").string();

#ifdef _WIN32
  EXPECT_EQ(install::Info(),
            "registry: HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\wendlod");
  wchar_t buf[2048];
  // The size is in bytes, not in characters. The type flag makes the call fail for a value that is
  // not a plain string, so the registered type is checked along with the text.
  DWORD size = sizeof buf;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                         L"wendlod", RRF_RT_REG_SZ, nullptr, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::narrow(buf),
            install::detail::runValue(exe.string(), absConfig, "-background"));
#else
  fs::path entry = fs::path(platform::getenv("XDG_CONFIG_HOME")) / "autostart/wendlod.desktop";
  EXPECT_EQ(install::Info(), "xdg autostart: " + entry.string());
  EXPECT_EQ(readFile(entry), install::detail::desktopEntry(exe.string(), absConfig, "-background"));
  // After a successful install no temporary file may remain beside the entry.
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
#endif

  ASSERT_TRUE(install::Uninstall());
  EXPECT_FALSE(install::Installed());
  // The second removal finds nothing to remove, and that counts as success.
  EXPECT_TRUE(install::Uninstall());
}

TEST(Autostart, ARegistrationThatWouldNotStartIsNotInstalled) {
#ifdef _WIN32
  // A value of another type than a string.
  HKEY k;
  // Creates the key or opens the one that is there, so the test does not depend on the Run key
  // existing already.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                            0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  RegSetValueExW(k, L"wendlod", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(k);
#else
  // An entry the user switched off in the desktop's settings.
  ASSERT_TRUE(install::Install("/usr/bin/wendlod", "/c.json", ""));
  fs::path entry = fs::path(platform::getenv("XDG_CONFIG_HOME")) / "autostart/wendlod.desktop";
  // Install's own entry is kept and one line is added at its end, so this line is what Installed
  // has to notice. It must therefore look into the file; finding it is not enough.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
#endif
  EXPECT_FALSE(install::Installed());
  // Uninstall must succeed even though Installed has just answered no, so it cannot treat that
  // answer as a failure.
  EXPECT_TRUE(install::Uninstall());
}

TEST(Autostart, SubcommandsPrintWhatTheyDid) {
  test::TempDir dir;
  fs::path outPath = dir.path() / "out.txt";
  // Binary mode keeps each line end a single \n on Windows too, which the exact comparison below
  // relies on.
  std::FILE* out = std::fopen(outPath.string().c_str(), "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(install::doInstall("rel/config.json", false, out), 0);
  EXPECT_TRUE(install::Installed());
  EXPECT_EQ(install::doUninstall(out), 0);
  // Closed before the file is read, because the text may still sit in the stream's buffer until
  // then.
  std::fclose(out);
  EXPECT_FALSE(install::Installed());
  std::string text = readFile(outPath);
  std::string exe = platform::exePath().value_or("?");
  // The summary repeats the configuration path as it was given, still relative. Both subcommands
  // wrote to the same stream, so the removal line follows directly after the install text.
  EXPECT_EQ(text, "wendlod auto-start registration\n  " + install::Info() + "\n  binary: " + exe +
                      "\n  config: rel/config.json\n\n"
                      "done — wendlod will start at login.\nremove with: wendlod uninstall\n"
                      "auto-start removed.\n");
}

TEST(Autostart, DashboardSwitchRegistersThisProgramAndTheStatusShowsIt) {
  test::TempDir dir;
  config::Config c = config::Defaults();
  c.path = (dir.path() / "config.json").string();
  config::Store store(c);
  auto d = std::make_shared<app::daemon>(store);
  // With gui true the registered command must carry -background, which the values read back below
  // confirm.
  auto deps = app::dashboardDeps(
      d, Context::background(), c.path, [] {}, /*gui=*/true);
  ASSERT_TRUE(deps.Autostart);
  ASSERT_TRUE(deps.Autostart(true));
  EXPECT_TRUE(install::Installed());
  // The same daemon object reports true here and false after the switch is turned off, so the
  // status has to follow the registration and cannot be a value remembered from start-up.
  EXPECT_TRUE(app::statusReport(*d).Autostart);
  std::string exe = platform::exePath().value_or("?");
#ifdef _WIN32
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                         L"wendlod", RRF_RT_REG_SZ, nullptr, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::narrow(buf), install::detail::runValue(exe, c.path, "-background"));
#else
  fs::path entry = fs::path(platform::getenv("XDG_CONFIG_HOME")) / "autostart/wendlod.desktop";
  EXPECT_EQ(readFile(entry), install::detail::desktopEntry(exe, c.path, "-background"));
#endif
  ASSERT_TRUE(deps.Autostart(false));
  EXPECT_FALSE(install::Installed());
  EXPECT_FALSE(app::statusReport(*d).Autostart);
}

// The name of the console program depends on the platform: where programs have no suffix it is
// wendlod, otherwise wendlod-cli.exe, because wendlod.exe is the windowed program there.
TEST(Autostart, InstallAndUninstallSubcommands) {
  // The console program, with this process's sandboxed per-user folders.
  std::string prog =
      (binDir() /
       (std::string(platform::executableSuffix()).empty() ? "wendlod" : "wendlod-cli.exe"))
          .string();
  test::TempDir dir;
  // Runs the program to its end and returns its exit code and output. -1 means it did not start
  // and -2 that waiting failed or passed 60 seconds, so neither can be taken for the expected 0.
  auto run = [&](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = prog;
    spec.args = std::move(args);
    spec.outputFile = (dir.path() / "out.txt").string();
    auto p = platform::Process::start(spec);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return std::pair<int, std::string>(-1, "");
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
    auto code = (*p)->wait(ctx);
    return std::pair<int, std::string>(code ? *code : -2, readFile(dir.path() / "out.txt"));
  };
  auto [code, out] = run({"install", "-config", "rel/config.json"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("wendlod auto-start registration\n  " + install::Info() + "\n  binary: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  config: rel/config.json\n\ndone — wendlod will start at login.\n"
                     "remove with: wendlod uninstall\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(install::Installed());
  // Capitals on purpose: subcommand names are matched without regard to case. The exact comparison
  // of the output below also needs the output file to start afresh for each run, since the install
  // text would otherwise still be in it.
  std::tie(code, out) = run({"UNINSTALL"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "auto-start removed.\n");
  EXPECT_FALSE(install::Installed());
}

// ---- folder picker ------------------------------------------------------------------------------

TEST(FolderPicker, ScriptQuotesTheStartFolder) {
  // The script is checked in three pieces: the dialog's set-up, an optional statement that
  // preselects a folder, and the topmost form that will own the dialog. Only the middle piece
  // depends on the start folder, and it must come after the dialog object has been created.
  const std::string head =
      "Add-Type -AssemblyName System.Windows.Forms;$d = New-Object "
      "System.Windows.Forms.FolderBrowserDialog;$d.ShowNewFolderButton = $true;$d.Description = "
      "'Choose the folder Wendlo should serve';";
  const std::string tail =
      "$o = New-Object System.Windows.Forms.Form;$o.Text = 'Wendlo - choose folder'; $o.TopMost "
      "= $true;$o.FormBorderStyle = 'FixedToolWindow'; $o.StartPosition = 'CenterScreen';$o.Width "
      "= 320; $o.Height = 90; $o.ShowInTaskbar = $true; $o.Show();";
  // PowerShell also takes the typographic single quotes as string delimiters, so they need the
  // same doubling as the apostrophe. In the Remove-Item row the whole path stays one string: the
  // three apostrophes at its end are the doubled one from the path and then the closing quote.
  struct Case {
    std::string start, selected;  // selected: the preselection statement, empty when none
  } cases[] = {
      {"", ""},
      {"C:\\Sites\\blog", "$d.SelectedPath = 'C:\\Sites\\blog';"},
      // An apostrophe and the four typographic single quotes are each doubled; a double quote,
      // "$" and "`" mean nothing inside single quotes and stay.
      {"C:\\it's", "$d.SelectedPath = 'C:\\it''s';"},
      {"C:\\a\u2018b\u2019c\u201Ad\u201Be",
       "$d.SelectedPath = 'C:\\a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be';"},
      {"C:\\x'; Remove-Item C:\\ -Recurse; '",
       "$d.SelectedPath = 'C:\\x''; Remove-Item C:\\ -Recurse; ''';"},
      {"C:\\$env `n \u201C", "$d.SelectedPath = 'C:\\$env `n \u201C';"},
  };
  for (const auto& c : cases) {
    std::string s = browse::detail::script(c.start);
    EXPECT_EQ(s.rfind(head + c.selected + tail, 0), 0u) << c.start << "\n" << s;
    EXPECT_NE(s.find("if ($d.ShowDialog($o) -eq 'OK') { [Console]::Out.Write($d.SelectedPath) }"),
              std::string::npos);
  }
}

namespace {

// A folder on the search path holding the argument-echo program under `name`.
struct FakeProgram {
  test::TempDir dir;
  fs::path argsFile = dir.path() / "args.json";
  // Members are initialised before the constructor's body runs, so this holds the search path as
  // it was before the change below. argsFile likewise relies on dir being declared before it.
  std::string oldPath = platform::getenv("PATH");

  explicit FakeProgram(const std::string& name) {
    std::string suffix(platform::executableSuffix());
    fs::copy_file(binDir() / ("argv_echo" + suffix), dir.path() / (name + suffix));
#ifndef _WIN32
    fs::permissions(dir.path() / name, fs::perms::owner_exec, fs::perm_options::add);
#endif
    // The search path becomes this folder alone, so a real dialog program elsewhere on it is not
    // started by mistake.
    setEnv("PATH", dir.path().string());
    setEnv("WENDLO_ECHO_ARGS", argsFile.string());
  }
  // The body runs before the members are destroyed, so the search path is back while the folder
  // still exists. The answers are reset too, since the variables would otherwise carry over to the
  // next fake program.
  ~FakeProgram() {
    setEnv("PATH", oldPath);
    setEnv("WENDLO_ECHO_STDOUT", "");
    setEnv("WENDLO_ECHO_EXIT", "0");
  }
  // The echo program rewrites the file at each start, and the file is parsed anew at each call, so
  // the result describes the latest run.
  std::vector<std::string> args() const {
    return nlohmann::json::parse(readFile(argsFile)).get<std::vector<std::string>>();
  }
};

}  // namespace

TEST(FolderPicker, ArgumentsSurviveTheCommandLine) {
  // Passed through a real child, which splits its command line the way the system does.
  FakeProgram echo("echo-args");
  // Windows takes backslashes literally except in front of a double quote. An argument that needs
  // quotes and ends in a backslash, such as "trailing with space\", must have that backslash
  // doubled, or it would escape the closing quote and join the next argument on. The empty
  // argument needs quotes to arrive at all.
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"",
      "back\\slash",
      "trailing\\",
      "trailing with space\\",
      "two\\\\\"quotes\\\\",
      "C:\\Program Files\\x\\",
      "\\\\server\\share",
      "caf\u00E9 \u2019 \U0001F600",
      browse::detail::script("C:\\it's \u2018quoted\u2019 \\"),
  };
  platform::ProcessSpec spec;
  // A bare name, so starting it also goes through the search path that FakeProgram set.
  spec.program = "echo-args";
  spec.args = args;
  auto r = platform::runCapture(Context::background(), spec, std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exitCode, 0);
  EXPECT_EQ(echo.args(), args);
}

TEST(FolderPicker, RunsTheDialogProgramAndTrimsItsAnswer) {
#ifdef _WIN32
  FakeProgram dialog("powershell");
#else
  FakeProgram dialog("zenity");
#endif
#ifndef _WIN32
  // The dialog programs need a display; the stand-in does not, but the check comes first.
  std::string oldDisplay = platform::getenv("DISPLAY");
  // Both variables are unset so that no graphical display is named. The fake zenity is on the
  // search path already, so a picker that skipped the display check would start it and succeed.
  setEnv("WAYLAND_DISPLAY", std::nullopt);
  setEnv("DISPLAY", std::nullopt);
  auto none = browse::Pick("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "folder picker: no graphical display (DISPLAY is not set)");
  // The display :0 need not exist. The check looks for the setting, and the echo program never
  // opens a display.
  setEnv("DISPLAY", oldDisplay.empty() ? ":0" : oldDisplay);
#endif
  const std::string start = "C:\\Users\\o'neil\\My Sites";
  // Blanks and line ends around the answer must go, while the blank inside "My Sites" and the
  // accented letters stay. The fake program writes UTF-8, so this also checks that the answer is
  // read as UTF-8.
  setEnv("WENDLO_ECHO_STDOUT", "  \r\nC:\\Users\\o'neil\\My Sites\\blog \u00E9t\u00E9\r\n ");
  auto r = browse::Pick(start);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "C:\\Users\\o'neil\\My Sites\\blog \u00E9t\u00E9");
#ifdef _WIN32
  EXPECT_EQ(dialog.args(), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-STA",
                                                     "-Command", browse::detail::script(start)}));
#else
  // Each option has to arrive as one argument, blanks and apostrophe included, with a slash added
  // to the start folder.
  EXPECT_EQ(dialog.args(),
            (std::vector<std::string>{"--file-selection", "--directory",
                                      "--title=Choose the folder Wendlo should serve",
                                      "--filename=" + start + "/"}));
#endif

  // Nothing written: the user cancelled.
  setEnv("WENDLO_ECHO_STDOUT", "");
  r = browse::Pick("");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "");
#ifdef _WIN32
  EXPECT_EQ(dialog.args().back(), browse::detail::script(""));
#else
  EXPECT_EQ(dialog.args().size(), 3u);  // no start folder given
#endif

  // Nothing is written here either, so only the exit code separates this failure from a cancelled
  // dialog. The message has to name the code.
  setEnv("WENDLO_ECHO_EXIT", "3");
  r = browse::Pick("");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find('3'), std::string::npos);
}

TEST(FolderPicker, MissingDialogProgramIsAnError) {
  test::TempDir empty;
  std::string oldPath = platform::getenv("PATH");
  setEnv("PATH", empty.path().string());
  auto r = browse::Pick("");
  // Put back before the assertions, because a failing ASSERT leaves the function at once and later
  // tests would run with an empty folder as their search path.
  setEnv("PATH", oldPath);
  ASSERT_FALSE(r);
#ifdef _WIN32
  EXPECT_NE(r.error().message().find("powershell"), std::string::npos) << r.error().message();
#else
  EXPECT_EQ(r.error().message(), "folder picker: neither zenity nor kdialog is installed");
#endif
}

// ---- notification-area icon ---------------------------------------------------------------------

namespace {

// Builds an icon file in memory: a 6-byte header with type 1 and the entry count, one 16-byte
// entry per image, then dataSize filler bytes. Offsets and byte counts are written as given and
// not checked, so that a test can describe images that lie outside the data.
std::vector<std::uint8_t> ico(std::vector<std::array<std::uint32_t, 3>> entries,
                              std::size_t dataSize) {
  // entries: width, byte count, offset
  std::vector<std::uint8_t> b(6 + 16 * entries.size(), 0);
  b[2] = 1;
  b[4] = static_cast<std::uint8_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto* e = &b[6 + 16 * i];
    // One byte holds the width, so 256 is stored as 0; passing 0 in the table gives the same byte.
    e[0] = static_cast<std::uint8_t>(entries[i][0] % 256);
    // Both fields are written low byte first: offset 54 becomes 0x36, 0, 0, 0.
    for (int k = 0; k < 4; ++k) {
      e[8 + k] = static_cast<std::uint8_t>(entries[i][1] >> (8 * k));
      e[12 + k] = static_cast<std::uint8_t>(entries[i][2] >> (8 * k));
    }
  }
  b.resize(b.size() + dataSize, 0xAB);
  return b;
}

}  // namespace

TEST(TrayIcon, PicksTheSmallestImageAtLeastTheSize) {
  // Header and three entries take 54 bytes; 100 data bytes follow.
  auto three = ico({{48, 10, 54}, {16, 10, 64}, {32, 10, 74}}, 100);
  // The entries are listed as 48, 16, 32, so order alone cannot give the answer. Size 17 passes
  // over 16 and takes 32 at offset 74, although 48 comes first; size 49 is wider than every image
  // and finds none.
  struct Case {
    int size;
    std::optional<std::size_t> offset;
  } cases[] = {{16, 64}, {17, 74}, {32, 74}, {48, 54}, {49, std::nullopt}, {1, 64}};
  for (auto c : cases) {
    auto img = tray::detail::pickImage(three, c.size);
    ASSERT_EQ(img.has_value(), c.offset.has_value()) << c.size;
    if (img) {
      EXPECT_EQ(img->offset, *c.offset) << c.size;
    }
  }
  // Equal widths: the first entry wins; width byte 0 means 256.
  auto tie = ico({{32, 4, 54}, {32, 4, 58}, {0, 4, 62}}, 20);
  EXPECT_EQ(tray::detail::pickImage(tie, 20)->offset, 54u);
  // 200 is wider than the two images of 32, which leaves the entry whose width byte is 0.
  EXPECT_EQ(tray::detail::pickImage(tie, 200)->width, 256);
  // Entries pointing outside the data, or at offset 0, are skipped.
  auto bad = ico({{16, 50, 54}, {16, 4, 0}, {32, 4, 60}}, 20);
  // The data ends at 54 + 20 = 74. The first entry would reach 54 + 50 = 104 and is dropped, the
  // second has offset 0, and the third ends at 60 + 4 = 64 and fits, so the wider image is taken
  // although two entries claim the exact size.
  EXPECT_EQ(tray::detail::pickImage(bad, 16)->offset, 60u);
  // Only narrower images, a directory cut short, too little data: nothing.
  EXPECT_FALSE(tray::detail::pickImage(ico({{8, 4, 22}}, 4), 16));
  // Two entries need 6 + 2 * 16 = 38 bytes. Cut to 30, the second entry is incomplete, and the
  // image of the first, at offset 38, lies past the end.
  auto cut = ico({{16, 4, 38}, {32, 4, 38}}, 0);
  cut.resize(30);
  EXPECT_FALSE(tray::detail::pickImage(cut, 16));
  // Five bytes, one short of the header, so the entry count itself is cut in half.
  EXPECT_FALSE(tray::detail::pickImage(std::vector<std::uint8_t>{0, 0, 1, 0, 1}, 16));
}

TEST(TrayIcon, CarriedIconsHoldThreePngImages) {
  for (auto icon : {tray::iconOnline(), tray::iconOffline()}) {
    for (int size : {16, 32, 48}) {
      auto img = tray::detail::pickImage(icon, size);
      ASSERT_TRUE(img) << size;
      // The width has to be compared as well, because pickImage falls back to a wider image: if 16
      // were missing it would return 32, and the checks on the result alone would still pass.
      EXPECT_EQ(img->width, size);
      std::string magic(reinterpret_cast<const char*>(icon.data() + img->offset), 8);
      EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");
    }
  }
}

TEST(TrayIcon, TooltipIsCutAtTheLimitAndTheHeaderIsWhole) {
  EXPECT_EQ(tray::detail::tooltip("online"), u"Wendlo — online");
  std::string label = "online · update 1.2.3 available";
  EXPECT_EQ(tray::detail::header(label), "Wendlo — " + label);
  // 9 units of prefix; a long label is cut to 127 units in all.
  std::string longLabel(200, 'x');
  // The shell's tip field holds 128 UTF-16 units, one of them the terminator, which leaves 127 for
  // text.
  EXPECT_EQ(tray::detail::tooltip(longLabel).size(), 127u);
  // The menu header is not cut. Its length is in UTF-8 bytes, where the dash takes three, so the
  // prefix is measured and not written as 9.
  EXPECT_EQ(tray::detail::header(longLabel).size(), std::string("Wendlo — ").size() + 200);
  // A character outside the basic plane is never split in half at the cut.
  std::string emoji = std::string(117, 'y') + "\U0001F600";
  auto tip = tray::detail::tooltip(emoji);
  EXPECT_EQ(tip.size(), 126u);
  EXPECT_EQ(tip.back(), u'y');
  // NUL characters show as blanks; invalid UTF-8 as the replacement character.
  EXPECT_EQ(tray::detail::tooltip(std::string("a\0b", 3)), u"Wendlo — a b");
  EXPECT_EQ(tray::detail::header(std::string("a\0b", 3)), "Wendlo — a b");
  EXPECT_EQ(tray::detail::tooltip("\xff"), u"Wendlo — \uFFFD");
}

namespace {

// Collects the icon's log lines for failure messages. Lines may arrive from another thread while
// the test reads them, hence the lock. The callback holds this, so the destructor takes it out
// before the members go.
struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  LogLines() {
    tray::setLog([this](std::string_view l) {
      std::lock_guard g(m);
      lines.emplace_back(l);
    });
  }
  ~LogLines() { tray::setLog(nullptr); }
  std::string all() {
    std::lock_guard g(m);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
};

}  // namespace

#ifdef _WIN32

namespace {

std::vector<std::pair<std::wstring, UINT>> menuItems(HMENU m) {
  std::vector<std::pair<std::wstring, UINT>> items;
  int n = GetMenuItemCount(m);
  for (int i = 0; i < n; ++i) {
    wchar_t text[256] = {};
    GetMenuStringW(m, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
    UINT state = GetMenuState(m, static_cast<UINT>(i), MF_BYPOSITION);
    if (state & MF_SEPARATOR) state = MF_SEPARATOR;  // whatever else the system says of it
    // Only these bits are compared. Others, such as the highlight on the item under the mouse, can
    // differ from run to run.
    items.emplace_back(text, state & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR));
  }
  return items;
}

bool iconShown(HWND w) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = w;
  // The shell knows an icon by its window and this number together, so it has to be the number the
  // icon was added under.
  nid.uID = 1;
  // The shell accepts a change only for an icon it holds.
  return Shell_NotifyIconW(NIM_MODIFY, &nid);
}

}  // namespace

TEST(TrayIcon, MakesIconHandlesOfTheAskedSize) {
  for (int size : {16, 32}) {
    HICON h = desktop::hiconFromICO(tray::iconOnline(), size);
    ASSERT_NE(h, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(h, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    // GetIconInfo hands out copies of both bitmaps that belong to the caller; destroying the icon
    // does not release them.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(h);
  }
  // The carried images end at 48, so 64 gives a null handle: a smaller image is not stretched to
  // the size asked for.
  EXPECT_EQ(desktop::hiconFromICO(tray::iconOnline(), 64), nullptr);
}

TEST(TrayIcon, IconMenuAndShutdown) {
  LogLines logs;
  std::atomic<int> quits{0}, opens{0}, sites{0};
  auto [ctx, cancel] = Context::background().withCancel();
  tray::Deps d;
  d.Status = [] { return std::pair<std::string, bool>("online · update 1.0.0 available", true); };
  d.OpenDashboard = [&] { ++opens; };
  d.Quit = [&] { ++quits; };
  // The site entry follows the project: none until one is paired.
  std::atomic<bool> hasSite{false};
  d.OpenSite = [&] { ++sites; };
  d.HasSite = [&] { return hasSite.load(); };
  d.OpenLog = [] {};
  auto icon = tray::Start(ctx, d);

  HWND w = nullptr;
  ASSERT_TRUE(
      eventually([&] { return (w = FindWindowW(L"wendlod-tray", L"wendlod")) != nullptr; }));
  EXPECT_TRUE(eventually([&] { return iconShown(w); })) << logs.all();

  PostMessageW(w, WM_USER + 1, 0, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(eventually([&] { return opens == 1; }));
  PostMessageW(w, WM_USER + 1, 0, WM_LBUTTONDOWN);  // a single click does nothing

  // A right click opens the menu; it is read back from the menu window, then dismissed.
  auto readMenu = [&](std::vector<UINT>* ids) {
    std::vector<std::pair<std::wstring, UINT>> items;
    PostMessageW(w, WM_USER + 1, 0, WM_RBUTTONUP);
    HWND menuWnd = nullptr;
    EXPECT_TRUE(eventually([&] {
      menuWnd = FindWindowW(L"#32768", nullptr);
      return menuWnd && IsWindowVisible(menuWnd);
    }));
    if (!menuWnd) return items;
    HMENU m = reinterpret_cast<HMENU>(SendMessageW(menuWnd, 0x01E1 /* MN_GETHMENU */, 0, 0));
    EXPECT_NE(m, nullptr);
    if (m) {
      items = menuItems(m);
      for (int i = 0; ids && i < GetMenuItemCount(m); ++i) ids->push_back(GetMenuItemID(m, i));
    }
    PostMessageW(w, WM_CANCELMODE, 0, 0);
    PostMessageW(menuWnd, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(menuWnd); }));
    return items;
  };
  std::vector<UINT> ids;
  std::vector<std::pair<std::wstring, UINT>> want = {
      {L"Wendlo \u2014 online \u00B7 update 1.0.0 available", MF_GRAYED | MF_DISABLED},
      {L"", MF_SEPARATOR},
      {L"Open dashboard", 0},
      {L"Open log file", 0},
      {L"", MF_SEPARATOR},
      {L"Quit wendlod", 0},
  };
  EXPECT_EQ(readMenu(&ids), want);
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[0], 100u);
  EXPECT_EQ(ids[2], 101u);
  EXPECT_EQ(ids[5], 103u);
  // Paired meanwhile (from the dashboard): the next menu has the site, without a restart.
  hasSite = true;
  want.insert(want.begin() + 3, {L"Open public site", 0});
  EXPECT_EQ(readMenu(nullptr), want);
  EXPECT_EQ(sites, 0);

  // The shell restarting: the icon is added again.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = w;
  nid.uID = 1;
  Shell_NotifyIconW(NIM_DELETE, &nid);
  EXPECT_FALSE(iconShown(w));
  PostMessageW(w, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(eventually([&] { return iconShown(w); }));

  // An add the shell refuses (it still has this icon) is tried again on the icon's timer: the
  // window's thread has handled the broadcast before the retries are over, and the log tells
  // once they are.
  const std::string refused = "tray: Shell_NotifyIcon(NIM_ADD) failed after retries";
  SendMessageW(w, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(logs.all().find(refused), std::string::npos);
  EXPECT_TRUE(eventually([&] { return logs.all().find(refused) != std::string::npos; }))
      << logs.all();
  EXPECT_TRUE(iconShown(w));

  // Cancelling the daemon's token removes the icon and the window, and calls Quit once.
  cancel();
  EXPECT_TRUE(eventually([&] { return !IsWindow(w); }));
  EXPECT_TRUE(eventually([&] { return quits == 1; }));
  EXPECT_FALSE(iconShown(w));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(opens, 1);
}

TEST(TrayIcon, OwnerWaitsForTheIconAndItsActions) {
  // An action still running when the owner goes (a slow open of the dashboard) is waited for:
  // nothing of the icon runs, and no callback is called, once the owner is gone.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
  };
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> opened{false};
  std::atomic<int> quits{0};
  tray::Deps d;
  d.OpenDashboard = [&] {
    {
      std::lock_guard g(gate->m);
      gate->entered = true;
      gate->cv.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    opened = true;
  };
  d.Quit = [&] { ++quits; };
  std::optional<tray::Icon> icon(tray::Start(Context::background(), d));
  HWND w = nullptr;
  ASSERT_TRUE(
      eventually([&] { return (w = FindWindowW(L"wendlod-tray", L"wendlod")) != nullptr; }));
  PostMessageW(w, WM_USER + 1, 0, WM_LBUTTONDBLCLK);
  {
    std::unique_lock g(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(g, std::chrono::seconds(30), [&] { return gate->entered; }));
  }
  icon.reset();
  EXPECT_TRUE(opened);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(IsWindow(w));
}

#else

TEST(TrayIcon, IconMenuAndShutdown) {
  GTEST_SKIP() << "no notification area on this platform";
}

#endif

TEST(TrayIcon, LabelFollowsTheLinkAndUpdates) {
  struct Case {
    app::TrayView v;
    std::string label;
    bool online;
  } cases[] = {
      {{false, true, true, "2.0.0", ""}, "not paired", false},
      {{true, false, true, "2.0.0", ""}, "offline", false},
      {{true, true, false, "", ""}, "online", true},
      {{true, true, true, "1.2.3", ""}, "online · update 1.2.3 available", true},
      {{true, true, false, "", "", "dashboard on port 50123 (4817 is held by another program)"},
       "online · dashboard on port 50123 (4817 is held by another program)",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::trayLabel(c.v), std::make_pair(c.label, c.online)) << c.label;
  }
}

// ---- native window ------------------------------------------------------------------------------

// The window keeps to the dashboard's origin; a web address elsewhere may go to the browser,
// nothing else may go anywhere.
TEST(Window, ShowsOnlyTheDashboard) {
  const std::string dash = "http://0a1b.localhost:4817/";
  struct Case {
    std::string uri;
    bool stays, outside;
  } cases[] = {
      {"http://0a1b.localhost:4817/", true, true},
      {"http://0a1b.localhost:4817/local/status?x=1#top", true, true},
      {"HTTP://0A1B.LOCALHOST:4817/", true, true},
      {"http://0a1b.localhost:4817", true, true},
      {"http://0a1b.localhost:4818/", false, true},
      {"http://127.0.0.1:4817/", false, true},
      {"https://0a1b.localhost:4817/", false, true},
      {"http://old.localhost:4817/", false, true},
      {"https://example.com/page", false, true},
      {"http://0a1b.localhost:4817@evil.example/", false, false},
      {"http://0a1b.localhost:4817.evil.example/", false, true},
      {"file:///C:/Windows/win.ini", false, false},
      {"ms-settings:privacy", false, false},
      {"javascript:alert(1)", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(guishell::detail::staysInWindow(dash, c.uri), c.stays);
    EXPECT_EQ(guishell::detail::opensOutside(c.uri), c.outside);
  }
  EXPECT_FALSE(guishell::detail::staysInWindow("", "http://0a1b.localhost:4817/"));
}

TEST(Window, WithoutRuntimeFallsBackToTheBrowser) {
  std::atomic<int> fallbacks{0}, exits{0};
  guishell::Options o;
  o.Title = "Wendlo \u2014 test";
  o.URL = "http://127.0.0.1:1";
  test::TempDir data;
  o.DataDir = (data.path() / "webview2").string();
  o.Width = 640;
  o.Height = 480;
  o.OpenFallback = [&] { ++fallbacks; };
  o.OnExit = [&] { ++exits; };
  auto shell = guishell::New(o);
  auto started = std::chrono::steady_clock::now();
  // Start has to report the failure by returning: the state is checked right after it without
  // polling, and the time limit catches a start that hangs on the missing runtime.
  shell->Start();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(shell->Failed());
  EXPECT_FALSE(shell->IsUp());
  EXPECT_FALSE(shell->Visible());
  // Polled, because the fallback may be called from another thread after Start has returned.
  EXPECT_TRUE(eventually([&] { return fallbacks == 1; }));
  shell->Show();
  shell->Close();  // nothing to close
  // Failing over to the browser is not leaving the program, so neither the failure nor closing a
  // window that never opened may call OnExit, which would end the daemon.
  EXPECT_EQ(exits, 0);
}

#ifdef _WIN32

namespace {

// Answers the close question once it shows.
void answer(int button) {
  HWND box = nullptr;
  // #32770 is the system's dialog class, so the title has to tell this box from others. A failing
  // ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(
      eventually([&] { return (box = FindWindowW(L"#32770", L"Close Wendlo")) != nullptr; }));
  // What a real click sends to a dialog: the button's number in the low word, BN_CLICKED in the
  // high word and the button's handle.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
  // Waits until the box is gone, so that the next question cannot be mistaken for this one.
  ASSERT_TRUE(eventually([&] { return !IsWindow(box); }));
}

// The window is found by its class alone, so no more than one may be open when this is called.
HWND windowOf(const guishell::Shell&) {
  return FindWindowW(L"wendlod-window", nullptr);
}

}  // namespace

TEST(Window, CloseAsksToHideOrQuit) {
  guishell::detail::useBareWindow(true);
  std::atomic<int> fallbacks{0}, exits{0};
  guishell::Options o;
  o.Title = "Wendlo \u2014 Tarrowmede";
  o.Width = 500;
  o.Height = 300;
  o.OpenFallback = [&] { ++fallbacks; };
  o.OnExit = [&] { ++exits; };

  auto shell = guishell::New(o);
  shell->Start();
  ASSERT_FALSE(shell->Failed());
  ASSERT_TRUE(shell->IsUp());
  HWND w = windowOf(*shell);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(shell->Visible());
  wchar_t title[64] = {};
  GetWindowTextW(w, title, 64);
  EXPECT_STREQ(title, L"Wendlo \u2014 Tarrowmede");
  RECT r{};
  GetWindowRect(w, &r);
  EXPECT_EQ(r.right - r.left, 500);
  EXPECT_EQ(r.bottom - r.top, 300);
  EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_SMALL, 0), 0);

  // Cancel: nothing happens.
  PostMessageW(w, WM_CLOSE, 0, 0);
  answer(IDCANCEL);
  EXPECT_TRUE(shell->IsUp());
  EXPECT_TRUE(IsWindowVisible(w));

  // Yes: hidden, the program runs on; Show brings it back.
  PostMessageW(w, WM_CLOSE, 0, 0);
  answer(IDYES);
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(w); }));
  EXPECT_FALSE(shell->Visible());
  EXPECT_TRUE(shell->IsUp());
  shell->Show();
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(shell->Visible());

  // No: the window goes and OnExit runs once.
  PostMessageW(w, WM_CLOSE, 0, 0);
  answer(IDNO);
  EXPECT_TRUE(eventually([&] { return exits == 1; }));
  EXPECT_FALSE(shell->IsUp());
  EXPECT_FALSE(shell->Visible());
  EXPECT_EQ(fallbacks, 0);

  // Close from the program: no question, OnExit still runs.
  auto second = guishell::New(o);
  second->Start();
  ASSERT_TRUE(second->IsUp());
  second->Close();
  EXPECT_FALSE(second->IsUp());
  EXPECT_TRUE(eventually([&] { return exits == 2; }));
  EXPECT_EQ(FindWindowW(L"#32770", L"Close Wendlo"), nullptr);

  // A shell that goes while its window is up closes it without a question, and its thread has
  // ended (OnExit has run) by the time it is gone.
  auto third = guishell::New(o);
  third->Start();
  ASSERT_TRUE(third->IsUp());
  HWND w3 = windowOf(*third);
  third.reset();
  EXPECT_EQ(exits, 3);
  EXPECT_FALSE(IsWindow(w3));
  EXPECT_EQ(FindWindowW(L"#32770", L"Close Wendlo"), nullptr);
  guishell::detail::useBareWindow(false);
}

// ---- the web view runtime, found without its loader ---------------------------------------------

namespace {

bool underWine() {
  // Wine's ntdll exports this function and the one in Windows does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The updater's identifiers of the release channels.
constexpr const wchar_t* kStable = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kCanary = L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}";

// Where an installer registers a copy: for the user, or for the machine in either registry view.
struct Place {
  HKEY root;
  // Added to the access rights whenever a key is opened; it chooses the 64-bit or 32-bit view of
  // the machine's keys. The user's entry passes 0.
  REGSAM view;
};
const Place kUser{HKEY_CURRENT_USER, 0};
const Place kMachine64{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY};
const Place kMachine32{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY};

void setValue(Place p, const std::wstring& key, const std::wstring& name,
              const std::wstring& value) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(p.root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | p.view, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and counts the terminating null: a three-character value takes 8 bytes
  // with the two-byte characters of Windows.
  RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

void deleteTree(Place p, const wchar_t* parent, const wchar_t* child) {
  HKEY k;
  // A missing parent means there is nothing to delete. The view is given when the parent is
  // opened, so the deletion acts in that view.
  if (RegOpenKeyExW(p.root, parent, 0, KEY_ALL_ACCESS | p.view, &k) != ERROR_SUCCESS) return;
  RegDeleteTreeW(k, child);
  RegCloseKey(k);
}

// Stand-in runtimes installed in a folder of the test's own and registered in the registry of the
// test's Wine prefix as the runtime's installer registers a copy; the registrations, the
// overrides and the window's log lines are the test's alone.
class WebViewRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underWine()) {
      GTEST_SKIP() << "registers runtimes in the computer's registry: only in a Wine prefix";
    }
    clearRegistry();
    // Any of these could change the search or the profile folder, so each is unset and a test
    // starts from the registry alone. The guards are kept in env_ so that they last for the whole
    // test, not just for this function.
    for (const char* v :
         {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
          "WEBVIEW2_CHANNEL_SEARCH_KIND", "WEBVIEW2_RELEASE_CHANNELS", "WEBVIEW2_USER_DATA_FOLDER",
          "WENDLO_STANDIN_ANSWER"}) {
      env_.push_back(std::make_unique<test::ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<test::ScopedEnv>("WENDLO_STANDIN_LOG", calls_.string()));
  }
  void TearDown() override { clearRegistry(); }

  static void clearRegistry() {
    for (Place p : {kUser, kMachine64, kMachine32}) {
      deleteTree(p, L"Software\\Microsoft", L"EdgeUpdate");
      deleteTree(p, L"Software\\Policies\\Microsoft", L"Edge");
    }
  }

  // A version folder `version` holding the stand-in as its embedded-browser DLL, in a folder
  // named after `root` of its own. A loaded DLL can be neither replaced nor removed until the
  // process ends, so the copies go to one folder per run, and each run removes what earlier runs
  // left behind.
  static fs::path installCopy(const std::string& root, const std::string& version) {
    // Runs once per process, at the first installation. Errors go into ec and do not throw, so a
    // folder whose DLL is still loaded elsewhere is left for a later run. The process number keeps
    // this run's folder apart.
    static const fs::path runs = [] {
      const std::string prefix = "wendlo-webview-runtimes-";
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove_all(e.path(), ec);
      }
      return fs::temp_directory_path() / (prefix + std::to_string(GetCurrentProcessId()));
    }();
    static int installs = 0;
    // The counter makes each folder new even for the same name and version, so a DLL that is
    // already loaded is never overwritten. The version has to be the last part of the path,
    // because registerClient splits it off again.
    fs::path folder = runs / (root + std::to_string(installs++)) / version;
    fs::create_directories(folder / "EBWebView" / "x64");
    fs::copy_file(binDir() / "webview_standin.dll",
                  folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    return folder;
  }

  // The updater's record of a copy that names its version folder (what the loader reads) ...
  static void registerState(Place p, const wchar_t* channel, const fs::path& folder) {
    setValue(p, std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + channel,
             L"EBWebView", folder.wstring());
  }
  // ... and the one that names the version and the folder of all versions.
  static void registerClient(Place p, const wchar_t* channel, const fs::path& folder) {
    const std::wstring key = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\Clients\\") + channel;
    // For a folder ending in Application0\120.0.2210.91, pv becomes 120.0.2210.91 and location the
    // path up to Application0, so a reader has to join the two to find the copy.
    setValue(p, key, L"pv", folder.filename().wstring());
    setValue(p, key, L"location", folder.parent_path().wstring());
    setValue(p, key, L"name", L"stand-in runtime");
  }

  struct Outcome {
    std::vector<std::string> lines;     // the window's log lines
    std::vector<nlohmann::json> calls;  // what the stand-in was asked
  };

  // Starts a window and waits for it to fail over to the browser, which it must do once.
  Outcome openWindow() {
    Outcome out;
    test::LogCapture logs;
    std::atomic<int> fallbacks{0};
    guishell::Options o;
    o.Title = "Wendlo \u2014 test";
    o.URL = "http://127.0.0.1:1";
    o.DataDir = profile().string();
    o.Width = 640;
    o.Height = 480;
    o.OpenFallback = [&] { ++fallbacks; };
    auto shell = guishell::New(o);
    shell->Start();
    EXPECT_TRUE(shell->Failed());
    EXPECT_TRUE(eventually([&] { return fallbacks == 1; }));
    EXPECT_EQ(FindWindowW(L"wendlod-window", nullptr), nullptr);
    logs.stop();
    out.lines = logs.with("wendlod: window:");
    {
      std::ifstream in(calls_);
      for (std::string line; std::getline(in, line);) {
        out.calls.push_back(nlohmann::json::parse(line));
      }
    }
    fs::remove(calls_);
    return out;
  }

  fs::path profile() const { return dir_.path() / "profile" / "webview2"; }
  static std::string dllIn(const fs::path& folder) {
    return (folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll").string();
  }

  test::TempDir dir_;
  // Declared after dir_, whose path it needs, and before env_. Members go in reverse order, so the
  // environment guards are released while the folder still exists.
  fs::path calls_ = dir_.path() / "calls.jsonl";
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

}  // namespace

TEST_F(WebViewRuntime, FoundAndStartedWithOurProfileFolder) {
  fs::path copy = installCopy("Application", "120.0.2210.91");
  // The same copy is entered in both forms, and must still be started just once.
  registerState(kMachine32, kStable, copy);
  registerClient(kMachine32, kStable, copy);
  test::ScopedEnv answer("WENDLO_STANDIN_ANSWER", "environment");

  auto out = openWindow();
  // The number is checked first because the lines below index into the list. Their order matters
  // too: the environment may be released only after the web view was asked for.
  ASSERT_EQ(out.calls.size(), 3u);
  EXPECT_EQ(out.calls[0]["call"], "environment");
  EXPECT_EQ(out.calls[0]["dll"], dllIn(copy));
  EXPECT_EQ(out.calls[0]["userDataFolder"], profile().string());
  EXPECT_EQ(out.calls[0]["runtimeType"], 0);
  EXPECT_EQ(out.calls[0]["checkRunningInstance"], true);
  EXPECT_EQ(out.calls[0]["options"], false);
  // The environment is asked for a web view in the window, and let go when that fails.
  EXPECT_EQ(out.calls[1]["call"], "controller");
  EXPECT_EQ(out.calls[1]["parentClass"], "wendlod-window");
  EXPECT_EQ(out.calls[2]["call"], "released");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find("could not put a web view in the window (0x80070005)"),
            std::string::npos)
      << out.lines[0];
}

// With a web view in the window, the page may go nowhere but the dashboard: what the stand-in
// plays as the page's doings is answered by the window's rules.
TEST_F(WebViewRuntime, TheWindowKeepsToTheDashboard) {
  fs::path copy = installCopy("Application", "120.0.2210.91");
  registerState(kMachine32, kStable, copy);
  registerClient(kMachine32, kStable, copy);
  test::ScopedEnv answer("WENDLO_STANDIN_ANSWER", "webview");
  const std::string dash = "http://0a1b.localhost:4817/";
  test::ScopedEnv visit("WENDLO_STANDIN_VISIT",
                        "http://0a1b.localhost:4817/local/status https://example.com/page "
                        "http://127.0.0.1:4817/ file:///C:/windows/win.ini");
  std::mutex m;
  std::vector<std::string> outside;
  guishell::Options o;
  o.Title = "Wendlo \u2014 test";
  o.URL = dash;
  o.DataDir = profile().string();
  o.Width = 640;
  o.Height = 480;
  o.OpenFallback = [] { ADD_FAILURE() << "the window fell back to the browser"; };
  o.OpenOutside = [&](const std::string& url) {
    std::lock_guard g(m);
    outside.push_back(url);
  };
  auto shell = guishell::New(o);
  shell->Start();
  ASSERT_FALSE(shell->Failed());
  std::vector<nlohmann::json> calls;
  auto read = [&] {
    calls.clear();
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return !calls.empty() && calls.back()["call"] == "played";
  };
  EXPECT_TRUE(eventually(read)) << calls.size();
  shell->Close();

  std::map<std::string, bool> navigationKept, frameKept;
  std::vector<std::string> newWindows;
  for (const auto& c : calls) {
    if (c["call"] == "navigation") navigationKept[c["uri"]] = !c["cancel"].get<bool>();
    if (c["call"] == "frame") frameKept[c["uri"]] = !c["cancel"].get<bool>();
    if (c["call"] == "newWindow") {
      EXPECT_TRUE(c["handled"].get<bool>()) << c.dump();
      newWindows.push_back(c["uri"]);
    }
    if (c["call"] == "permission") {
      EXPECT_EQ(c["state"], 2) << "denied";
    }
    if (c["call"] == "download") {
      EXPECT_TRUE(c["cancel"].get<bool>());
    }
  }
  const std::map<std::string, bool> want = {{dash, true},
                                            {"http://0a1b.localhost:4817/local/status", true},
                                            {"https://example.com/page", false},
                                            {"http://127.0.0.1:4817/", false},
                                            {"file:///C:/windows/win.ini", false}};
  EXPECT_EQ(navigationKept, want);
  auto frames = want;
  frames.erase(dash);
  EXPECT_EQ(frameKept, frames);
  EXPECT_EQ(newWindows.size(), 4u);
  // The web addresses that were turned away, once as the page's navigation and once as a new
  // window (the dashboard's own too, as a new window); a frame's and the file's nowhere.
  std::lock_guard g(m);
  std::multiset<std::string> opened(outside.begin(), outside.end());
  EXPECT_EQ(opened,
            (std::multiset<std::string>{"http://0a1b.localhost:4817/local/status",
                                        "https://example.com/page", "https://example.com/page",
                                        "http://127.0.0.1:4817/", "http://127.0.0.1:4817/"}));
}

TEST_F(WebViewRuntime, NewestUsableCopyOfTheFirstChannelSearched) {
  test::ScopedEnv answer("WENDLO_STANDIN_ANSWER", "fail");
  struct Case {
    const char* name;
    std::function<fs::path()> setup;  // returns the version folder that must be used
  };
  // The version decides only between copies of one channel: 121 beats 119. Across channels the
  // search order decides, so stable 120 beats canary 125 until the preference turns the order
  // round. In the last case the canary is the older one, 119 against 120, so it cannot be chosen
  // for its version and only the policy explains it.
  const std::vector<Case> cases = {
      {"the newer of a user's and the machine's copy",
       [&] {
         registerState(kUser, kStable, installCopy("user", "119.0.0.1"));
         fs::path newer = installCopy("machine", "121.0.0.0");
         registerClient(kMachine64, kStable, newer);
         return newer;
       }},
      {"a registered copy whose folder is gone is skipped",
       [&] {
         fs::path kept = installCopy("kept", "110.0.0.0");
         registerClient(kMachine32, kStable, kept);
         registerState(kUser, kStable, dir_.path() / "gone" / "130.0.0.0");
         return kept;
       }},
      {"the stable channel before a newer canary",
       [&] {
         fs::path stable = installCopy("stable", "120.0.0.0");
         registerState(kUser, kStable, stable);
         registerState(kUser, kCanary, installCopy("canary", "125.0.0.0"));
         return stable;
       }},
      {"a preference for the least stable channel",
       [&] {
         registerState(kUser, kStable, installCopy("stable", "120.0.0.0"));
         fs::path canary = installCopy("canary", "125.0.0.0");
         registerState(kUser, kCanary, canary);
         test::setEnv("WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1");
         return canary;
       }},
      {"a policy that allows only the canary channel",
       [&] {
         registerState(kUser, kStable, installCopy("stable", "120.0.0.0"));
         fs::path canary = installCopy("canary", "119.0.0.0");
         registerState(kMachine64, kCanary, canary);
         setValue(kUser, L"Software\\Policies\\Microsoft\\Edge\\WebView2\\ReleaseChannels", L"*",
                  L"3");
         return canary;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRegistry();
    // Declared before setup runs. One setup changes the variable with plain setEnv, and this guard
    // undoes that at the end of the round, so the next case does not inherit it.
    test::ScopedEnv preference("WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", std::nullopt);
    fs::path chosen = c.setup();
    auto out = openWindow();
    // Exactly one call: when the chosen copy fails, the window goes to the browser and does not
    // try the next copy. The failure comes before any web view is asked for.
    ASSERT_EQ(out.calls.size(), 1u);
    EXPECT_EQ(out.calls[0]["dll"], dllIn(chosen));
    EXPECT_EQ(out.calls[0]["runtimeType"], 0);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_NE(out.lines[0].find("could not make its environment (0x80070002)"), std::string::npos)
        << out.lines[0];
  }
}

TEST_F(WebViewRuntime, OverrideFolderIsUsedAsAFixedRuntime) {
  // This registered copy is newer than the override's 118, so it would be chosen if the override
  // were ignored.
  registerState(kUser, kStable, installCopy("Application", "120.0.0.0"));
  fs::path fixed = installCopy("fixed", "118.0.0.0");
  test::ScopedEnv folder("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed.string());
  // This folder must also win over the DataDir given in the window's options.
  test::ScopedEnv data("WEBVIEW2_USER_DATA_FOLDER", (dir_.path() / "elsewhere").string());
  test::ScopedEnv answer("WENDLO_STANDIN_ANSWER", "fail");

  auto out = openWindow();
  ASSERT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(out.calls[0]["dll"], dllIn(fixed));
  // The registered copies in the other tests are reported as 0; a folder named by the override is
  // reported as 1.
  EXPECT_EQ(out.calls[0]["runtimeType"], 1);
  EXPECT_EQ(out.calls[0]["userDataFolder"], (dir_.path() / "elsewhere").string());
  EXPECT_EQ(out.lines.size(), 1u);
}

TEST_F(WebViewRuntime, EveryFailureEndsInTheBrowserWithOneLine) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string line;  // what the one log line says
    bool called;       // whether the stand-in's entry point was reached
  };
  const std::vector<Case> cases = {
      {"nothing registered", [] {}, "no WebView2 runtime is installed", false},
      {"only copies without their files",
       [&] {
         registerState(kUser, kStable, dir_.path() / "gone" / "120.0.0.0");
         registerClient(kMachine32, kStable, dir_.path() / "gone" / "121.0.0.0");
       },
       "no usable WebView2 runtime; registered: " + (dir_.path() / "gone" / "120.0.0.0").string() +
           " (files missing), " + (dir_.path() / "gone" / "121.0.0.0").string() +
           " (files missing)",
       false},
      {"a copy too old for the window",
       [&] { registerState(kUser, kStable, installCopy("old", "80.0.361.1")); }, "(too old)",
       false},
      {"an override folder without the runtime",
       [&] {
         registerState(kUser, kStable, installCopy("Application", "120.0.0.0"));
         test::setEnv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", (dir_.path() / "empty").string());
       },
       "the runtime folder " + (dir_.path() / "empty").string() +
           " set by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (or its policy) has no "
           "EBWebView\\x64\\EmbeddedBrowserWebView.dll",
       false},
      {"the entry point refusing",
       [&] {
         registerState(kUser, kStable, installCopy("refusing", "120.0.0.0"));
         test::setEnv("WENDLO_STANDIN_ANSWER", "refuse");
       },
       "refused to start the runtime (0x80004005)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRegistry();
    test::ScopedEnv folder("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt);
    test::ScopedEnv answer("WENDLO_STANDIN_ANSWER", std::nullopt);
    c.setup();
    auto out = openWindow();
    // Tells failures of the search, where no entry point was called, from the last case, where the
    // runtime was reached and refused.
    EXPECT_EQ(out.calls.size(), c.called ? 1u : 0u);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_NE(out.lines[0].find(c.line), std::string::npos) << out.lines[0];
  }
}

#endif

// ---- the windowed program ----------------------------------------------------------------------

#ifdef _WIN32

TEST(Program, WithoutRuntimeTheDashboardGoesToTheBrowserAndTheIconQuits) {
  // Wine's browser list names nothing that exists, so the fallback opens no real browser here.
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const wchar_t none[] = L"wendlo-test-no-browser";
  RegSetValueExW(k, L"Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(none), sizeof none);
  RegCloseKey(k);

  test::TempDir dir;
  platform::ProcessSpec spec;
  spec.program = (binDir() / "wendlod.exe").string();
  // The dashboard on a port the system picks.
  spec.args = {"-config", (dir.path() / "config.json").string(), "-dashboard-port", "0"};
  spec.outputFile = (dir.path() / "log.txt").string();
  auto p = platform::Process::start(spec);
  ASSERT_TRUE(p) << p.error().message();
  auto log = [&] { return readFile(dir.path() / "log.txt"); };

  // The window could not host the web view (there is no runtime), so the browser was asked.
  EXPECT_TRUE(eventually(
      [&] { return log().find("no WebView2 runtime is installed") != std::string::npos; },
      std::chrono::seconds(60)))
      << log();
  HWND tray = nullptr;
  ASSERT_TRUE(
      eventually([&] { return (tray = FindWindowW(L"wendlod-tray", L"wendlod")) != nullptr; },
                 std::chrono::seconds(60)))
      << log();
  EXPECT_TRUE(eventually([&] { return iconShown(tray); }));
  EXPECT_EQ(FindWindowW(L"wendlod-window", nullptr), nullptr);

  // "Quit wendlod" from the icon's menu ends the daemon normally.
  PostMessageW(tray, WM_COMMAND, 103, 0);
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
  auto code = (*p)->wait(ctx);
  ASSERT_TRUE(code) << log();
  EXPECT_EQ(*code, 0) << log();
  EXPECT_NE(log().find("wendlod: shutting down"), std::string::npos) << log();
  EXPECT_FALSE(IsWindow(tray));
}

#else

TEST(Program, WithoutRuntimeTheDashboardGoesToTheBrowserAndTheIconQuits) {
  GTEST_SKIP() << "the windowed program exists only on Windows";
}

#endif

// ---- program resources --------------------------------------------------------------------------

#ifdef _WIN32

TEST(Resources, BothProgramsCarryIconsVersionAndManifest) {
  for (const char* name : {"wendlod.exe", "wendlod-cli.exe"}) {
    std::wstring path = (binDir() / name).wstring();
    // Maps the program only to read its resources; none of its code runs.
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(m, nullptr) << name;
    for (WORD group : {2, 32512}) {
      HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(group), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
      ASSERT_NE(r, nullptr) << name << " group " << group;
      // An icon group in a program looks like an icon file's directory, but its entries take 14
      // bytes and not 16: they end in a two-byte resource number where the file has a four-byte
      // offset. Byte 4 of the header is the low byte of the image count.
      auto* dir = static_cast<const std::uint8_t*>(LockResource(LoadResource(m, r)));
      ASSERT_EQ(dir[4], 3) << "three images";
      std::vector<int> widths;
      for (int i = 0; i < 3; ++i) {
        const std::uint8_t* e = dir + 6 + 14 * i;  // width, height, ..., bit count at 6, id at 12
        widths.push_back(e[0]);
        EXPECT_EQ(e[6], 32);
        // The number is stored low byte first and leads to the separate resource that holds the
        // image itself.
        WORD id = static_cast<WORD>(e[12] | (e[13] << 8));
        HRSRC img = FindResourceW(m, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3) /* RT_ICON */);
        ASSERT_NE(img, nullptr);
        std::string magic(static_cast<const char*>(LockResource(LoadResource(m, img))), 4);
        EXPECT_EQ(magic, "\x89PNG");
      }
      EXPECT_EQ(widths, (std::vector<int>{16, 32, 48}));
    }
    HRSRC man = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
    ASSERT_NE(man, nullptr);
    // The manifest is not terminated by a null, so its length has to come from the resource.
    std::string manifest(static_cast<const char*>(LockResource(LoadResource(m, man))),
                         SizeofResource(m, man));
    EXPECT_NE(manifest.find("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/"
                            "WindowsSettings\">true</dpiAware>"),
              std::string::npos);
    EXPECT_NE(manifest.find(">system</dpiAwareness>"), std::string::npos);
    for (const char* os :
         {"e2011457-1546-43c5-a5fe-008deee3d3f0", "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
          "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
          "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}) {
      EXPECT_NE(manifest.find(os), std::string::npos) << os;
    }
    // Only now, since the resource pointers used above lead into the mapped program and end with
    // it.
    FreeLibrary(m);

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The result points into info and is not a copy, so the buffer has to stay alive while fixed
    // is read.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, (0u << 16) | 9u);
    EXPECT_EQ(fixed->dwFileVersionLS, 7u << 16);
    EXPECT_EQ(fixed->dwProductVersionMS, (0u << 16) | 9u);
    EXPECT_EQ(fixed->dwProductVersionLS, 7u << 16);
  }
}

#else

TEST(Resources, BothProgramsCarryIconsVersionAndManifest) {
  GTEST_SKIP() << "program resources exist only in the Windows programs";
}

#endif
