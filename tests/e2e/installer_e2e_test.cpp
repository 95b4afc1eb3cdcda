// The Windows installer, run for real: a silent install and uninstall, an upgrade while the old
// program runs, and a self-update that goes through the release's installer. Inputs: this build's
// installer (WENDLO_SETUP) and a release folder that scripts/release made for 0.9.8
// (WENDLO_RELEASE_DIR). Each test gets its own per-user folders, the install location among them;
// the Wine prefix is made fresh for this program, and each test first clears what an earlier one
// may have left in its registry.
#include <map>
#include <set>

#include "e2e/harness.hpp"
#include "platform/crypto/sha256.hpp"
#include "test_support/env.hpp"

namespace wendlo::e2e {
namespace {

using test::listDir;
using test::setEnv;

const std::string kUninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Wendlo";
const std::string kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string sha(const fs::path& p) {
  return platform::sha256Hex(readFile(p)).value();
}

// The values of a registry key as `reg query` prints them ("    Name    REG_SZ    data"); empty
// when the key does not exist.
std::map<std::string, std::string> regValues(const std::string& key, const fs::path& dir) {
  std::map<std::string, std::string> values;
  auto r = runToEnd("reg", {"query", key}, dir);
  if (r.code != 0) return values;
  for (auto line : split(r.output, '\n')) {
    std::string l(trimSpace(line));
    auto a = l.find("    REG_");
    if (a == std::string::npos) continue;
    auto b = l.find("    ", a + 4);
    values[l.substr(0, a)] = b == std::string::npos ? "" : l.substr(b + 4);
  }
  return values;
}

// The rest of the line after `label` in a log, or empty.
std::string after(const std::string& log, const std::string& label) {
  auto at = log.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  auto end = log.find_first_of("\r\n", at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A command line split as Windows programs split theirs: blanks separate arguments, double quotes
// group them, and backslashes count only before a quote (2n of them and a quote: n and a group
// boundary; 2n+1 and a quote: n and a literal quote).
std::vector<std::string> splitCommandLine(std::string_view cmd) {
  std::vector<std::string> args;
  std::string cur;
  bool in = false, quoted = false;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    char c = cmd[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < cmd.size() && cmd[i] == '\\') ++n, ++i;
      if (i < cmd.size() && cmd[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2) {
          cur += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        cur.append(n, '\\');
        --i;
      }
      in = true;
    } else if (c == '"') {
      quoted = !quoted;
      in = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in) args.push_back(std::move(cur));
      cur.clear();
      in = false;
    } else {
      cur += c;
      in = true;
    }
  }
  if (in) args.push_back(std::move(cur));
  return args;
}

constexpr const char* kCode = "626262";

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onWindows()) GTEST_SKIP() << "the installer is a Windows program";
    setup_ = platform::getenv("WENDLO_SETUP");
    release_ = fsPath(platform::getenv("WENDLO_RELEASE_DIR"));
    if (setup_.empty()) {
      GTEST_SKIP() << "this build made no installer (makensis missing: scripts/bootstrap "
                      "installs nsis)";
    }
    ASSERT_TRUE(fs::exists(fsPath(setup_))) << setup_;
    ASSERT_TRUE(fs::exists(release_ / "latest.json")) << "no release folder at " << release_;
    // Per-user folders of this test; the installer and the programs read them from the
    // environment, as they do on Windows.
    home_ = dir_.path() / "home";
    for (const char* v : {"HOME", "USERPROFILE", "APPDATA"}) setEnv(v, pathString(home_));
    setEnv("LOCALAPPDATA", pathString(dir_.path() / "local"));
    // The temporary folder only for this test: the next one makes its own folder in the usual.
    for (const char* v : {"TEMP", "TMP"}) {
      temp_.push_back(std::make_unique<test::ScopedEnv>(v, pathString(dir_.path() / "temp")));
    }
    for (auto d : {home_, dir_.path() / "local", dir_.path() / "temp"}) fs::create_directories(d);
    inst_ = dir_.path() / "local" / "Programs" / "Wendlo";
    // What an earlier test may have left in this prefix's registry.
    runToEnd("reg", {"delete", kUninstallKey, "/f"}, dir_.path());
    runToEnd("reg", {"delete", kRunKey, "/v", "wendlod", "/f"}, dir_.path());
  }

  // A silent install of this build's installer.
  void installSilently() {
    auto r =
        runToEnd(setup_, {"/S", "/LOG=" + pathString(dir_.path() / "install.log")}, dir_.path());
    ASSERT_EQ(r.code, 0) << r.output << readFile(dir_.path() / "install.log");
    ASSERT_EQ(sha(inst_ / "wendlod-cli.exe"), sha(fsPath(program("wendlod-cli"))));
  }

  // The uninstaller hands over to a copy of itself and returns at once; its log says when the
  // copy is done. The copy must outlive the first one, so neither runs as a contained unit.
  void uninstallSilently() {
    const fs::path log = dir_.path() / "uninstall.log";
    Running r(pathString(inst_ / "uninstall.exe"), {"/S", "/LOG=" + pathString(log)},
              dir_.path() / "uninstall.out", "", false);
    EXPECT_EQ(r.wait(60s), 0) << r.output();
    ASSERT_TRUE(eventually([&] { return readFile(log).find(" done") != std::string::npos; }, 60s))
        << readFile(log);
    std::cout << "---- uninstall log\n" << readFile(log) << "----\n";
  }

  // The installed console program, running from the install location with -server and the
  // dashboard port given (and so kept in the configuration).
  std::unique_ptr<Running> startInstalled(const std::string& server, const std::string& logName) {
    port_ = askedPort();
    auto d = std::make_unique<Running>(
        pathString(inst_ / "wendlod-cli.exe"),
        std::vector<std::string>{"-no-tray", "-dashboard-port", std::to_string(port_), "-server",
                                 server},
        dir_.path() / logName);
    port_ = d->waitDashboard(port_);
    EXPECT_TRUE(
        eventually([&] { return dashboardStatus(port_).value("version", "") == "0.9.7"; }, 60s))
        << d->output();
    return d;
  }

  // The program files are those of the 0.9.8 release, which brings the stand-ins of a PHP runtime
  // and of the WebView2 loader given to scripts/release.
  void expectReleaseInstalled() {
    EXPECT_EQ(sha(inst_ / "wendlod.exe"), sha(release_ / "windows-amd64.exe"));
    EXPECT_EQ(sha(inst_ / "wendlod-cli.exe"), sha(release_ / "windows-amd64-cli.exe"));
    EXPECT_EQ(readFile(inst_ / "runtime" / "php" / "php.exe"), "PHP stand-in\n");
    EXPECT_EQ(readFile(inst_ / "runtime" / "php" / "ext" / "x.dll"), "extension\n");
    EXPECT_EQ(readFile(inst_ / "WebView2Loader.dll"), "loader stand-in\n");
  }
  static std::set<std::string> releaseFiles() {
    return {"WebView2Loader.dll", "runtime", "uninstall.exe", "wendlod-cli.exe", "wendlod.exe"};
  }

  // The start-at-login command, read back from the registry as Windows reads it at login.
  std::string runValue() { return regValues(kRunKey, dir_.path())["wendlod"]; }
  // Starts the program with the stored start-at-login command, exactly as stored.
  std::unique_ptr<Running> startAtLogin(const std::string& logName) {
    const std::string value = runValue();
    auto args = splitCommandLine(value);
    std::cout << "Run value: " << value << "\n";
    EXPECT_FALSE(args.empty()) << value;
    if (args.empty()) return nullptr;
    const std::string prog = args[0];
    args.erase(args.begin());
    return std::make_unique<Running>(prog, args, dir_.path() / logName);
  }
  // Ends every copy of the program in this test's prefix (one the installer started has no
  // parent here to end it).
  void endPrograms() {
    runToEnd("taskkill", {"/F", "/IM", "wendlod.exe"}, dir_.path());
    runToEnd("taskkill", {"/F", "/IM", "wendlod-cli.exe"}, dir_.path());
    EXPECT_TRUE(eventually([&] { return dashboardStatus(port_).empty(); }, 30s));
  }
  // The installation as a new user leaves it with the installer's default choices: installed,
  // with start at login on (what the ticked box of the finish page runs), pointed at `service`
  // on a dashboard port of the test's own, started as at login, paired with PHP and watching on.
  std::unique_ptr<Running> defaultInstallation(const Service& service) {
    installSilently();
    auto autostart = runToEnd(pathString(inst_ / "wendlod.exe"), {"install"}, dir_.path());
    EXPECT_EQ(autostart.code, 0) << autostart.output;
    EXPECT_EQ(runValue(), "\"" + pathString(inst_ / "wendlod.exe") + "\" run -config \"" +
                              pathString(home_ / "Wendlo" / "config.json") + "\" -background");
    port_ = askedPort();
    writeFile(home_ / "Wendlo" / "config.json",
              json::Value{{"server", service.url()}, {"dashboard_port", port_}}.dump());
    site_ = dir_.path() / "site";
    writeFile(site_ / "index.html", "<!doctype html><p>the user's site</p>\n");
    auto d = startAtLogin("login.log");
    if (d) port_ = d->waitDashboard(port_);
    EXPECT_TRUE(
        eventually([&] { return dashboardStatus(port_).value("version", "") == "0.9.7"; }, 60s))
        << (d ? d->output() : "");
    pairAndSeeOnline(port_, service, site_, "mysite", kCode);
    EXPECT_TRUE(eventually([&] { return onlineThroughService(service, "mysite", site_, port_); }))
        << service.log();
    EXPECT_TRUE(
        eventually([&] { return dashboardStatus(port_).value("update_available", false); }, 60s));
    return d;
  }
  // Asks the running program for the update, as the page's button does; it stops by itself.
  void applyUpdate(Running& old) {
    EXPECT_EQ(
        json::parse(
            fetch("http://127.0.0.1:" + std::to_string(port_) + "/local/update/apply", "POST").body)
            .value_or(json::Value()),
        (json::Value{{"ok", true}}));
    EXPECT_EQ(old.wait(60s), 0) << old.output();
  }

  test::TempDir dir_;
  std::vector<std::unique_ptr<test::ScopedEnv>> temp_;
  fs::path site_;
  std::string setup_;
  fs::path release_, home_, inst_;
  std::uint16_t port_ = 0;
};

TEST_F(Installer, SilentInstallAndUninstall) {
  installSilently();
  EXPECT_EQ(listDir(inst_),
            (std::set<std::string>{"uninstall.exe", "wendlod-cli.exe", "wendlod.exe"}));
  EXPECT_EQ(sha(inst_ / "wendlod.exe"), sha(fsPath(program("wendlod"))));
  const std::string log = readFile(dir_.path() / "install.log");
  for (const std::string& step :
       {"setup: installing into " + pathString(inst_), std::string("program files written"),
        "uninstaller written: " + pathString(inst_ / "uninstall.exe"),
        "Uninstall entry written: " + kUninstallKey, std::string("done")}) {
    EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
  }
  std::cout << "---- install log\n" << log << "----\n";
  const fs::path shortcut = fsPath(after(log, "shortcut created: "));
  EXPECT_EQ(shortcut.filename(), "Wendlo.lnk");
  EXPECT_TRUE(fs::exists(shortcut)) << shortcut;

  auto entry = regValues(kUninstallKey, dir_.path());
  const std::string uninstaller = "\"" + pathString(inst_ / "uninstall.exe") + "\"";
  EXPECT_EQ(entry["DisplayName"], "Wendlo");
  EXPECT_EQ(entry["DisplayVersion"], "0.9.7");
  EXPECT_EQ(entry["Publisher"], "Wendlo");
  EXPECT_EQ(entry["DisplayIcon"], pathString(inst_ / "wendlod.exe") + ",0");
  EXPECT_EQ(entry["InstallLocation"], pathString(inst_));
  EXPECT_EQ(entry["UninstallString"], uninstaller);
  EXPECT_EQ(entry["QuietUninstallString"], uninstaller + " /S");
  EXPECT_NE(entry["EstimatedSize"], "0x0");
  EXPECT_FALSE(entry["EstimatedSize"].empty());

  auto help = runToEnd(pathString(inst_ / "wendlod-cli.exe"), {"help"}, dir_.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.output.find("-dashboard-port"), std::string::npos) << help.output;

  // Start at login through the installed program, and a configuration, as a user would have.
  EXPECT_EQ(runToEnd(pathString(inst_ / "wendlod-cli.exe"), {"install"}, dir_.path()).code, 0);
  EXPECT_EQ(regValues(kRunKey, dir_.path())["wendlod"].rfind(
                "\"" + pathString(inst_ / "wendlod-cli.exe") + "\"", 0),
            0u);
  const fs::path config = home_ / "Wendlo" / "config.json";
  writeFile(config, "{\"dashboard_port\": 4999}\n");

  uninstallSilently();
  EXPECT_FALSE(fs::exists(inst_)) << fmt::format("{}", fmt::join(listDir(inst_), ", "));
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_TRUE(regValues(kUninstallKey, dir_.path()).empty());
  EXPECT_EQ(regValues(kRunKey, dir_.path()).count("wendlod"), 0u);
  EXPECT_EQ(readFile(config), "{\"dashboard_port\": 4999}\n") << "the configuration is kept";
}

TEST_F(Installer, UpgradeWaitsForTheRunningProgramAndStartsTheNewOne) {
  installSilently();
  auto old = startInstalled("http://127.0.0.1:1", "old.log");
  const fs::path log = dir_.path() / "upgrade.log";
  Running setup(pathString(release_ / "wendlo-setup-0.9.8.exe"),
                {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/LOG=" + pathString(log)},
                dir_.path() / "upgrade.out");
  ASSERT_TRUE(eventually(
      [&] { return readFile(log).find("waiting for the running program") != std::string::npos; },
      60s))
      << readFile(log);
  // Nothing is replaced while the old program runs.
  EXPECT_EQ(sha(inst_ / "wendlod-cli.exe"), sha(fsPath(program("wendlod-cli"))));
  EXPECT_EQ(dashboardStatus(port_).value("version", ""), "0.9.7");

  // The old program ends (an updating one stops by itself; console break events do not reach a
  // child under Wine, so it is ended here), and the installer goes on at once.
  old->proc().kill();
  EXPECT_NE(old->wait(60s), -2);
  EXPECT_EQ(setup.wait(120s), 0) << readFile(log);
  EXPECT_NE(readFile(log).find("the running program has ended"), std::string::npos);
  std::cout << "---- upgrade log\n" << readFile(log) << "----\n";
  expectReleaseInstalled();
  EXPECT_NE(
      readFile(log).find("starting: \"" + pathString(inst_ / "wendlod.exe") + "\" run -background"),
      std::string::npos);
  // The new program, started by the installer with the configuration the old one kept.
  EXPECT_TRUE(
      eventually([&] { return dashboardStatus(port_).value("version", "") == "0.9.8"; }, 60s));
  EXPECT_EQ(regValues(kUninstallKey, dir_.path())["DisplayVersion"], "0.9.8");

  // Uninstalling stops the running program first, and takes the runtime along.
  uninstallSilently();
  EXPECT_TRUE(eventually([&] { return dashboardStatus(port_).empty(); }, 30s));
  EXPECT_FALSE(fs::exists(inst_)) << fmt::format("{}", fmt::join(listDir(inst_), ", "));
  EXPECT_TRUE(regValues(kUninstallKey, dir_.path()).empty());
  EXPECT_TRUE(fs::exists(home_ / "Wendlo" / "config.json")) << "the configuration is kept";
}

// The whole road of an update: the program, installed in the install location, finds 0.9.8 on the
// service, downloads its installer, starts it and stops; the installer waits for it, replaces it
// and starts the new program, which answers from the same folder.
TEST_F(Installer, UpdateGoesThroughTheReleaseInstaller) {
  installSilently();
  Service service(dir_.path(), {"--release", pathString(release_)});
  auto old = startInstalled(service.url(), "daemon.log");
  ASSERT_TRUE(
      eventually([&] { return dashboardStatus(port_).value("update_available", false); }, 60s))
      << old->output();
  EXPECT_EQ(dashboardStatus(port_).value("update_latest", ""), "0.9.8");

  EXPECT_EQ(
      json::parse(
          fetch("http://127.0.0.1:" + std::to_string(port_) + "/local/update/apply", "POST").body)
          .value_or(json::Value()),
      (json::Value{{"ok", true}}));
  EXPECT_EQ(old->wait(60s), 0) << old->output();
  const fs::path log = dir_.path() / "temp" / "wendlo-update.log";
  ASSERT_TRUE(
      eventually([&] { return dashboardStatus(port_).value("version", "") == "0.9.8"; }, 120s))
      << old->output() << readFile(log);
  const std::string installerLog = readFile(log);
  EXPECT_NE(installerLog.find("setup: installing into " + pathString(inst_)), std::string::npos);
  EXPECT_NE(installerLog.find("starting: \"" + pathString(inst_ / "wendlod.exe") + "\""),
            std::string::npos);
  expectReleaseInstalled();
  // The new program runs from the install location: it finds the PHP runtime the release put
  // beside it.
  EXPECT_EQ(dashboardStatus(port_).value("php_bin", ""),
            pathString(inst_ / "runtime" / "php" / "php.exe"));
  // The downloaded installer goes when the new program starts.
  EXPECT_TRUE(eventually([&] { return listDir(inst_) == releaseFiles(); }, 60s))
      << fmt::format("{}", fmt::join(listDir(inst_), ", "));
  EXPECT_NE(service.log().find("/dl/wendlo-setup-0.9.8.exe"), std::string::npos);
  std::cout << "---- old program's log (and what the programs it started wrote there)\n"
            << old->output() << "---- installer log (" << pathString(log) << ")\n"
            << installerLog << "---- new program's status\n"
            << dashboardStatus(port_).dump() << "\n----\n";
}

// A start-at-login value that an earlier version stored (flags before the subcommand, which the
// program refuses) is rewritten by the installer of an update, which then starts the program with
// it.
TEST_F(Installer, UpdateRewritesAnEarlierStartCommandAndStartsIt) {
  installSilently();
  const std::string exe = pathString(inst_ / "wendlod.exe");
  const std::string cfg = pathString(home_ / "Wendlo" / "config.json");
  port_ = askedPort();
  writeFile(fsPath(cfg),
            json::Value{{"server", "http://127.0.0.1:1"}, {"dashboard_port", port_}}.dump());
  const std::string earlier = "\"" + exe + "\" -config \"" + cfg + "\" run -background";
  auto add = runToEnd("reg", {"add", kRunKey, "/v", "wendlod", "/t", "REG_SZ", "/d", earlier, "/f"},
                      dir_.path());
  ASSERT_EQ(add.code, 0) << add.output;
  ASSERT_EQ(runValue(), earlier);
  const fs::path log = dir_.path() / "again.log";
  // Kept while the program it starts runs: the unit of the installer holds that program too.
  Running setup(setup_, {"/VERYSILENT", "/LOG=" + pathString(log)}, dir_.path() / "again.out");
  EXPECT_EQ(setup.wait(120s), 0) << setup.output() << readFile(log);
  const std::string current = "\"" + exe + "\" run -config \"" + cfg + "\" -background";
  EXPECT_EQ(runValue(), current);
  EXPECT_NE(readFile(log).find("start at login rewritten to the current form: " + current),
            std::string::npos)
      << readFile(log);
  EXPECT_NE(readFile(log).find("starting: " + current), std::string::npos) << readFile(log);
  EXPECT_TRUE(
      eventually([&] { return dashboardStatus(port_).value("version", "") == "0.9.7"; }, 60s))
      << readFile(log);
  std::cout << "---- installer log\n" << readFile(log) << "----\n";
  endPrograms();
}

// The user's real installation: installed with the default choices, started at login, paired with
// PHP and watching on, updated to 0.9.8 from the dashboard. The installer starts the new version
// with the stored command; it answers, is online, still starts at login, and no update file is
// left.
TEST_F(Installer, JourneyUpdateOfTheDefaultInstallation) {
  Service service(dir_.path(), {"--code", kCode, "--release", pathString(release_)});
  auto old = defaultInstallation(service);
  ASSERT_TRUE(old);
  applyUpdate(*old);
  const fs::path log = dir_.path() / "temp" / "wendlo-update.log";
  ASSERT_TRUE(
      eventually([&] { return dashboardStatus(port_).value("version", "") == "0.9.8"; }, 120s))
      << old->output() << readFile(log);
  EXPECT_TRUE(eventually([&] { return onlineThroughService(service, "mysite", site_, port_); }))
      << service.log();
  expectReleaseInstalled();
  EXPECT_TRUE(eventually([&] { return listDir(inst_) == releaseFiles(); }, 60s))
      << fmt::format("{}", fmt::join(listDir(inst_), ", "));
  const std::string installerLog = readFile(log);
  EXPECT_NE(installerLog.find("starting: " + runValue()), std::string::npos) << installerLog;
  EXPECT_TRUE(eventually([&] {
    return readFile(log).find("update: 0.9.8 answers on its dashboard; the update is complete") !=
           std::string::npos;
  })) << readFile(log);
  std::cout << "---- the old program's log\n"
            << old->output() << "---- update log (" << pathString(log) << ")\n"
            << readFile(log) << "----\n";

  // The next login starts the new version the same way.
  endPrograms();
  auto next = startAtLogin("login-again.log");
  ASSERT_TRUE(next);
  EXPECT_TRUE(
      eventually([&] { return dashboardStatus(port_).value("version", "") == "0.9.8"; }, 60s))
      << next->output();
  EXPECT_TRUE(eventually([&] { return onlineThroughService(service, "mysite", site_, port_); }))
      << next->output();
  std::cout << "---- status after the next login\n" << dashboardStatus(port_).dump() << "\n----\n";
  endPrograms();
}

// The same installation, offered a release whose programs end at once: the previous version
// watches for the new one, puts itself back, starts again, is online and says why.
TEST_F(Installer, JourneyUpdateThatDoesNotComeBackIsTakenBack) {
  const std::string broken = platform::getenv("WENDLO_BROKEN_SETUP");
  ASSERT_FALSE(broken.empty());
  const fs::path rel = dir_.path() / "broken-release";
  writeFile(rel / "release.json", "{\"version\":\"0.9.8\"}");
  fs::copy_file(fsPath(broken), rel / "installer.exe");
  Service service(dir_.path(), {"--code", kCode, "--release", pathString(rel)});
  auto old = defaultInstallation(service);
  ASSERT_TRUE(old);
  applyUpdate(*old);
  const fs::path log = dir_.path() / "temp" / "wendlo-update.log";
  const json::Value s = waitUpdateTakenBack(port_, "0.9.7", 240s);
  ASSERT_TRUE(s.is_object()) << old->output() << readFile(log);
  const std::string err = s.value("update_error", "");
  EXPECT_EQ(err.rfind(kNotBack, 0), 0u) << err;
  EXPECT_TRUE(eventually([&] { return onlineThroughService(service, "mysite", site_, port_); }))
      << service.log();
  EXPECT_EQ(sha(inst_ / "wendlod.exe"), sha(fsPath(program("wendlod"))));
  EXPECT_EQ(sha(inst_ / "wendlod-cli.exe"), sha(fsPath(program("wendlod-cli"))));
  EXPECT_NE(readFile(log).find("update: " + err), std::string::npos) << readFile(log);
  EXPECT_TRUE(eventually(
      [&] {
        return listDir(inst_) ==
               std::set<std::string>{"uninstall.exe", "wendlod-cli.exe", "wendlod.exe"};
      },
      60s))
      << fmt::format("{}", fmt::join(listDir(inst_), ", "));
  std::cout << "rolled back: update_error " << quote(err) << "\n---- update log ("
            << pathString(log) << ")\n"
            << readFile(log) << "----\n";
  endPrograms();
}

// A program built with release keys A and B updates to the release scripts/release signed with A:
// its manifest, signature and files as the pipeline wrote them.
TEST_F(Installer, SignedReleaseUpdatesAKeyedBuild) {
  Service service(dir_.path(), {"--release", pathString(release_)});
  const fs::path app = dir_.path() / "app";
  fs::create_directories(app);
  const fs::path exe = app / "wendlod-signed.exe";
  fs::copy_file(fsPath(program("wendlod-signed")), exe);
  port_ = askedPort();
  Running d(pathString(exe),
            {"-no-tray", "-dashboard-port", std::to_string(port_), "-server", service.url()},
            dir_.path() / "signed.log");
  port_ = d.waitDashboard(port_);
  ASSERT_TRUE(
      eventually([&] { return dashboardStatus(port_).value("update_latest", "") == "0.9.8"; }, 60s))
      << d.output() << service.log();
  EXPECT_EQ(dashboardStatus(port_).value("update_error", ""), "");
  EXPECT_EQ(
      json::parse(
          fetch("http://127.0.0.1:" + std::to_string(port_) + "/local/update/apply", "POST").body)
          .value_or(json::Value()),
      (json::Value{{"ok", true}}));
  EXPECT_EQ(d.wait(60s), 0) << d.output();
  ASSERT_TRUE(
      eventually([&] { return dashboardStatus(port_).value("version", "") == "0.9.8"; }, 60s))
      << d.output();
  EXPECT_EQ(sha(exe), sha(release_ / "windows-amd64-cli.exe"));
  EXPECT_NE(service.log().find("/dl/latest.json.sig"), std::string::npos);
  EXPECT_EQ(readFile(home_ / "Wendlo" / "accepted-release.json"), "{\"version\":\"0.9.8\"}\n");
  // The new program carries the release's own key.
  EXPECT_NE(d.output().find("wendlod: 0.9.8 starting; installs only releases signed by its release "
                            "key"),
            std::string::npos)
      << d.output();
  std::cout << "---- keyed program's log (old and new)\n" << d.output() << "----\n";
}

// The folder scripts/release made: every file, the manifest describing them, the version records.
TEST_F(Installer, ReleaseFolderHoldsTheReleaseAndItsManifest) {
  const std::set<std::string> files = {"latest.json",
                                       "latest.json.sig",
                                       "linux-amd64",
                                       "windows-amd64-cli.exe",
                                       "windows-amd64.exe",
                                       "wendlo-setup-0.9.8.exe",
                                       "wendlod_0.9.8_amd64.deb"};
  EXPECT_EQ(listDir(release_), files);
  const std::string text = readFile(release_ / "latest.json");
  auto m = json::parse(text);
  ASSERT_TRUE(m && m->is_object()) << text;
  EXPECT_EQ(m->value("version", ""), "0.9.8");
  auto entry = [&](const json::Value& a, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(a.value("url", ""), "/dl/" + name);
    EXPECT_EQ(a.value("sha256", ""), sha(release_ / name));
    EXPECT_EQ(a.value("size", std::int64_t{-1}),
              static_cast<std::int64_t>(fs::file_size(release_ / name)));
  };
  const json::Value& f = (*m)["files"];
  EXPECT_EQ(f.size(), 3u) << text;
  entry(f["windows-amd64"], "windows-amd64.exe");
  entry(f["windows-amd64-cli"], "windows-amd64-cli.exe");
  entry(f["linux-amd64"], "linux-amd64");
  entry((*m)["installer"], "wendlo-setup-0.9.8.exe");

  // The version records of the programs and the installer name the release's version.
  auto utf16 = [](std::string_view s) {
    std::string w;
    for (char c : s) w += {c, '\0'};
    return w;
  };
  for (const char* name :
       {"windows-amd64.exe", "windows-amd64-cli.exe", "wendlo-setup-0.9.8.exe"}) {
    const std::string bytes = readFile(release_ / name);
    auto at = bytes.find(utf16("ProductVersion"));
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(bytes.substr(at, 64).find(utf16("0.9.8")) != std::string::npos, true) << name;
  }

  // The development service publishes the folder's manifest byte for byte.
  Service service(dir_.path(), {"--release", pathString(release_)});
  EXPECT_EQ(fetch(service.url() + "/dl/latest.json").body, text);
}

}  // namespace
}  // namespace wendlo::e2e
