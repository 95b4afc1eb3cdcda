// The user's roads on Linux: every command the system keeps to start the program (the autostart
// entry that `wendlod install` writes, the package's desktop entry and systemd user unit) is read
// back as stored and run the way the desktop or systemd runs it; the daemon it starts is then
// paired and serves the folder through the development service. (The Windows roads, through the
// installer and the registry, are in installer_e2e_test.cpp.)
#include "desktop/desktop.hpp"
#include "e2e/harness.hpp"
#include "test_support/env.hpp"
#ifndef _WIN32
#include "test_support/namespaces.hpp"
#endif

namespace wendlo::e2e {
namespace {

constexpr const char* kCode = "515151";

// The value of `key` in the [Desktop Entry] group of a desktop file, or empty.
std::string entryValue(const std::string& text, const std::string& key) {
  bool inGroup = false;
  for (auto line : split(text, '\n')) {
    if (line.starts_with("[")) inGroup = line == "[Desktop Entry]";
    if (inGroup && line.starts_with(key + "=")) return std::string(line.substr(key.size() + 1));
  }
  return "";
}

// The Exec line of a desktop file as GLib splits it, when Python's GLib binding is installed;
// nothing otherwise.
std::optional<std::vector<std::string>> glibExec(const fs::path& file, const fs::path& dir) {
  if (!fs::exists("/usr/bin/python3")) return std::nullopt;
  auto r = runToEnd("/usr/bin/python3",
                    {"-c",
                     "import sys\n"
                     "try:\n"
                     "  import gi\n"
                     "  gi.require_version('GLib', '2.0')\n"
                     "  from gi.repository import GLib\n"
                     "except Exception:\n"
                     "  sys.exit(77)\n"
                     "k = GLib.KeyFile()\n"
                     "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
                     "ok, argv = GLib.shell_parse_argv(k.get_string('Desktop Entry', 'Exec'))\n"
                     "sys.stdout.write(''.join(a + '\\0' for a in argv))\n",
                     pathString(file)},
                    dir);
  if (r.code != 0) return std::nullopt;
  std::vector<std::string> args;
  for (auto a : split(r.output, '\0')) args.emplace_back(a);
  if (!args.empty() && args.back().empty()) args.pop_back();
  return args;
}

// What a desktop runs for a desktop file: its Exec split by GLib's parser where that is installed
// (checked against the program's own splitter), by the program's own otherwise.
std::vector<std::string> execOf(const fs::path& file, const fs::path& dir) {
  const std::string value = entryValue(readFile(file), "Exec");
  auto own = desktop::install::detail::splitExec(value);
  EXPECT_TRUE(own) << value;
  if (auto glib = glibExec(file, dir)) {
    EXPECT_EQ(*glib, own.value_or(std::vector<std::string>{})) << value;
    std::cout << "Exec split by GLib: " << value << "\n";
    return *glib;
  }
  std::cout << "Exec split by the desktop-entry rules (no GLib binding here): " << value << "\n";
  return own.value_or(std::vector<std::string>{});
}

// systemd's ExecStart: blanks separate words, double or single quotes group them.
std::vector<std::string> splitExecStart(std::string_view v) {
  std::vector<std::string> args;
  std::string cur;
  bool in = false;
  char quote = 0;
  for (char c : v) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in = true;
    } else if (c == ' ' || c == '\t') {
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

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (onWindows()) {
      GTEST_SKIP() << "on Windows the program starts through the Run value, whose roads the "
                      "installer journeys take";
    }
    home_ = dir_.path() / "home";
    config_ = dir_.path() / "xdg";
    fs::create_directories(home_);
    // A desktop session's own variables; APPDATA, which the program would prefer, it lacks.
    env_.push_back(std::make_unique<test::ScopedEnv>("HOME", pathString(home_)));
    env_.push_back(std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", pathString(config_)));
    env_.push_back(std::make_unique<test::ScopedEnv>("APPDATA", std::nullopt));
    root_ = dir_.path() / "site";
    writeFile(root_ / "index.html", "<!doctype html><p>published at login</p>\n");
    service_ = std::make_unique<Service>(dir_.path(), std::vector<std::string>{"--code", kCode});
    port_ = askedPort();
  }

  // The configuration the user's daemon reads: this service, a port of the test's own.
  void writeConfig(const fs::path& path) {
    writeFile(path, json::Value{{"server", service_->url()}, {"dashboard_port", port_}}.dump());
  }

  // Runs `args` as stored (a program name is looked up on PATH, as the desktop and systemd do),
  // pairs the daemon it starts and sees it online.
  void startPairAndSeeOnline(std::vector<std::string> args, const std::string& slug,
                             std::vector<std::string> prefix = {}) {
    ASSERT_FALSE(args.empty());
    std::cout << "running as stored:";
    for (auto& a : args) std::cout << " [" << a << "]";
    std::cout << "\n";
    std::string prog = args[0];
    args.erase(args.begin());
    if (!prefix.empty()) {
      args.insert(args.begin(), prog);
      prog = prefix[0];
      args.insert(args.begin(), prefix.begin() + 1, prefix.end());
    }
    daemon_ = std::make_unique<Running>(prog, args, dir_.path() / (slug + ".log"));
    port_ = daemon_->waitDashboard(port_);
    ASSERT_NE(port_, 0) << daemon_->output();
    pairAndSeeOnline(port_, *service_, root_, slug, kCode);
    EXPECT_TRUE(eventually([&] { return onlineThroughService(*service_, slug, root_, port_); }))
        << daemon_->output() << service_->log();
    std::cout << "---- daemon's log\n" << daemon_->output() << "----\n";
  }

  test::TempDir dir_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  fs::path home_, config_, root_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Running> daemon_;
  std::uint16_t port_ = 0;
};

// `wendlod install` writes the autostart entry; an entry of the earlier form is rewritten when the
// program starts. Either way the desktop's login start runs the daemon.
TEST_F(Journey, AutostartEntryStartsThePairedDaemon) {
  const fs::path cfg = dir_.path() / "my config" / "config.json";
  writeConfig(cfg);
  const fs::path entry = config_ / "autostart" / "wendlod.desktop";
  // What an earlier version stored, and what a start of the program makes of it.
  writeFile(entry, "[Desktop Entry]\nType=Application\nName=wendlod\nExec=\"" + wendlod() +
                       "\" -config \"" + pathString(cfg) + "\" run\nTerminal=false\n");
  {
    Running started(wendlod(),
                    {"run", "-config", pathString(cfg), "-no-tray", "-dashboard-port", "0"},
                    dir_.path() / "started.log");
    const std::string current = "\"" + wendlod() + "\" run -config \"" + pathString(cfg) + "\"";
    EXPECT_TRUE(eventually([&] { return entryValue(readFile(entry), "Exec") == current; }, 60s))
        << readFile(entry) << started.output();
    EXPECT_TRUE(eventually([&] {
      return started.output().find(
                 "wendlod: start-at-login command rewritten to the current form") !=
             std::string::npos;
    })) << started.output();
  }

  auto install = runToEnd(wendlod(), {"install", "-config", pathString(cfg)}, dir_.path());
  ASSERT_EQ(install.code, 0) << install.output;
  std::cout << "---- wendlod install\n"
            << install.output << "---- " << pathString(entry) << "\n"
            << readFile(entry) << "----\n";
  auto args = execOf(entry, dir_.path());
  EXPECT_EQ(args, (std::vector<std::string>{wendlod(), "run", "-config", pathString(cfg)}));
  startPairAndSeeOnline(args, "login");
}

// The Debian package, unpacked: its menu entry runs `wendlod` from the search path, its user unit
// /usr/bin/wendlod, which a private mount puts in place without touching the system's folder.
class PackageJourney : public Journey {
 protected:
  void SetUp() override {
    Journey::SetUp();
    if (IsSkipped()) return;
    const std::string deb = platform::getenv("WENDLO_DEB");
    if (deb.empty()) {
      GTEST_SKIP() << "this build made no Debian package (a sanitizer build is not packaged; "
                      "otherwise dpkg-deb, dpkg-shlibdeps or help2man is missing)";
    }
    pkg_ = dir_.path() / "pkg";
    ASSERT_EQ(runToEnd("dpkg-deb", {"--extract", deb, pathString(pkg_)}, dir_.path()).code, 0);
    // The configuration where the packaged program looks by default.
    writeConfig(config_ / "wendlo" / "config.json");
  }
  fs::path pkg_;
};

TEST_F(PackageJourney, DesktopEntryStartsThePairedDaemon) {
  auto args = execOf(pkg_ / "usr/share/applications/wendlod.desktop", dir_.path());
  EXPECT_EQ(args, (std::vector<std::string>{"wendlod", "run", "-window"}));
  // The program on the search path as the package puts it there; the window, which Linux lacks,
  // hands over to the default browser: a stand-in that notes the address.
  const fs::path bin = dir_.path() / "bin";
  writeFile(bin / "xdg-open",
            "#!/bin/sh\necho \"$1\" >>\"" + pathString(dir_.path() / "opened") + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  test::ScopedEnv path("PATH", pathString(pkg_ / "usr/bin") + ":" + pathString(bin) + ":" +
                                   platform::getenv("PATH"));
  ASSERT_EQ(platform::lookPath("wendlod").value_or(""), pathString(pkg_ / "usr/bin/wendlod"));
  startPairAndSeeOnline(args, "menu");
  EXPECT_TRUE(eventually([&] {
    // The browser is sent to this run's own address, <name>.localhost on the dashboard's port.
    return readFile(dir_.path() / "opened").find(".localhost:" + std::to_string(port_) + "/") !=
           std::string::npos;
  }));
}

TEST_F(PackageJourney, SystemdUnitStartsThePairedDaemon) {
  const std::string unit = readFile(pkg_ / "usr/lib/systemd/user/wendlod.service");
  std::string execStart;
  for (auto line : split(unit, '\n')) {
    if (line.starts_with("ExecStart=")) execStart = line.substr(10);
  }
  std::cout << "ExecStart=" << execStart << "\n";
  auto args = splitExecStart(execStart);
  ASSERT_EQ(args, (std::vector<std::string>{"/usr/bin/wendlod", "run"}));
#ifndef _WIN32
  if (!platform::lookPath("unshare")) WENDLO_NO_NAMESPACE("unshare(1) is not installed");
  // /usr/bin with the package's program over it, in a mount namespace of the daemon's own.
  std::vector<std::string> ns = test::unshareArgs({"--mount"});
  ns.insert(ns.begin(), "unshare");
  auto probe = ns;
  probe.insert(probe.end(), {"sh", "-c",
                             "mount -t overlay overlay -o lowerdir=\"$0\":/usr/bin /usr/bin && "
                             "test -x /usr/bin/wendlod",
                             pathString(pkg_ / "usr/bin")});
  auto r = runToEnd(probe[0], {probe.begin() + 1, probe.end()}, dir_.path());
  if (r.code != 0) WENDLO_NO_NAMESPACE("no private mount with an overlay here: " + r.output);
  ns.insert(ns.end(), {"sh", "-c",
                       "mount -t overlay overlay -o lowerdir=\"$0\":/usr/bin /usr/bin && "
                       "shift && exec \"$@\"",
                       pathString(pkg_ / "usr/bin"), "--"});
  startPairAndSeeOnline(args, "unit", ns);
#endif
}

}  // namespace
}  // namespace wendlo::e2e
