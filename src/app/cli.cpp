#include <cstdio>

#include "app/app.hpp"
#include "app/instance.hpp"
#include "app/pair.hpp"
#include "app/run.hpp"
#include "desktop/desktop.hpp"
#include "platform/console/console.hpp"
#include "platform/system/memory.hpp"
#include "update/update.hpp"
#include "util/flags.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace wendlo::app {
namespace {

// The pointers come from set and are meant to be read after Parse; a flag that was left out then
// reads as the default given here.
struct Flags {
  FlagSet set{"wendlod"};
  std::string* config;
  std::int64_t* dashboardPort;
  std::string* server;
  bool* once;
  bool* noTray;
  bool* background;
  bool* relaunch;
  bool* window;

  explicit Flags(bool gui) {
    config = set.String("config", "", "path to config file");
    dashboardPort =
        set.Int("dashboard-port", config::kDefaultDashboardPort, "local dashboard port");
    server = set.String("server", "",
                        fmt::format("tunnel server URL (default {})", config::kDefaultServer));
    once = set.Bool("once", false, "run a single sync cycle then exit");
    noTray = set.Bool("no-tray", false, "disable the notification-area icon");
    background =
        set.Bool("background", false,
                 "run in the notification area only — no dashboard window (used by auto-start)");
    relaunch = set.Bool("relaunch", false,
                        "wait for the previous instance to exit, then start (used by self-update)");
    window = set.Bool("window", gui, "open the dashboard in a native window");
  }
};

void writeStderr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Who holds the configuration, as the messages name it.
std::string_view holderName(const Holder& h) {
  if (h.role == "pair") return "`wendlod pair`";
  if (h.role == "once") return "a one-shot sync (`wendlod -once`)";
  return "a running wendlod";
}

// The one-shot sync when another process holds the configuration. A running daemon keeps the
// device in sync itself, so that is no failure; the wizard and another sync may yet change what
// this one would send.
int onceHeld(const Holder& h) {
  if (h.role == "run") {
    std::fputs(
        "wendlod: already running on this configuration — the running daemon keeps the device in "
        "sync; no separate sync cycle\n",
        stdout);
    std::fflush(stdout);
    return 0;
  }
  log::printf("wendlod: {} uses this configuration — sync once it has finished", holderName(h));
  return 1;
}

}  // namespace

std::string usageText(bool gui) {
  return Flags(gui).set.Usage();
}

int Main(const std::vector<std::string>& args) {
  platform::initStdio();
  platform::returnLargeBlocks();
  platform::startTLSLibrary();
  if (platform::attachConsole()) log::reopenStderr();
  const bool gui = std::string_view(buildGUI) == "1";

  std::string sub = "run";
  std::vector<std::string> flagArgs = args;
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    sub = asciiLower(args[0]);
    flagArgs.erase(flagArgs.begin());
  }

  // The watch an update leaves behind, run from the copy of the previous program: internal, so
  // not among the subcommands people are shown.
  if (sub == update::kWatchCommand) {
    if (flagArgs.size() != 1) {
      log::printf("wendlod: {} takes the path of its plan", update::kWatchCommand);
      return 2;
    }
    return update::Watch(Context::background(), flagArgs[0]);
  }

  Flags f(gui);
  auto parsed = f.set.Parse(flagArgs);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    writeStderr(f.set.Usage());
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    writeStderr(parsed.error + "\n" + f.set.Usage());
    return 2;
  }
  if (!parsed.rest.empty()) {
    log::printf(
        "wendlod: unexpected argument {} — subcommand (run|pair|install|uninstall) goes before "
        "flags",
        quote(parsed.rest[0]));
    return 1;
  }

  // A flag's value that could never work is refused before it is saved.
  if (f.set.Given("dashboard-port") && *f.dashboardPort != 0) {
    if (auto r = config::checkPort(*f.dashboardPort); !r) {
      writeStderr(fmt::format("invalid value for flag -dashboard-port: {}\n", r.error()));
      return 2;
    }
  }
  if (!f.server->empty()) {
    if (auto r = config::checkServerURL(*f.server); !r) {
      writeStderr(fmt::format("invalid value for flag -server: {}\n", r.error()));
      return 2;
    }
  }
  std::string cfgPath = f.config->empty() ? config::DefaultPath() : *f.config;
  auto loaded = config::Load(cfgPath);
  if (!loaded) {
    log::printf("wendlod: {}", loaded.error());
    return 1;
  }
  config::Config cfg = std::move(*loaded);

  bool changed = false;
  if (!f.server->empty()) {
    std::string s = *f.server;
    while (!s.empty() && s.back() == '/') s.pop_back();
    cfg.Server = s;
    changed = true;
  }
  std::optional<std::int64_t> runPort;
  if (f.set.Given("dashboard-port")) {
    // Port 0 asks the system for a free port, for this run only: stored, it would read back as
    // the default port.
    if (*f.dashboardPort == 0) {
      runPort = 0;
    } else {
      cfg.DashboardPort = *f.dashboardPort;
      changed = true;
    }
  }
  // One daemon per configuration: the daemon, the one-shot sync and the pairing wizard hold the
  // configuration while they run, and nothing else writes it meanwhile (the holder would undo it at
  // its next save).
  const bool daemonRun = sub == "run" && !*f.once;
  const bool oneShot = sub == "run" && *f.once;
  const std::string role = daemonRun ? "run" : oneShot ? "once" : sub == "pair" ? "pair" : "";
  Claim claimed;
  if (!role.empty() || changed) {
    auto c = claim(cfgPath, role,
                   daemonRun && *f.relaunch ? std::chrono::seconds(30) : std::chrono::seconds(0));
    if (c) {
      claimed = std::move(*c);
    } else {
      log::printf("wendlod: cannot lock the configuration: {}", c.error());
    }
  }
  if (changed) {
    if (claimed.holder) {
      log::printf(
          "wendlod: {} uses this configuration — the flag overrides are not saved (change settings "
          "in its dashboard)",
          holderName(*claimed.holder));
    } else if (auto r = cfg.Save(); !r) {
      log::printf("wendlod: could not persist flag overrides: {}", r.error());
    }
  }
  // Only the daemon, the one-shot sync and the wizard keep the configuration for themselves.
  if (role.empty()) claimed = {};
  // Help comes after the configuration on purpose: overrides given with it are saved, and a
  // configuration that cannot be read is reported the same way for every subcommand.
  if (sub == "help") {
    writeStderr(f.set.Usage());
    return 0;
  }
  config::Store store(std::move(cfg));

  if (oneShot && claimed.holder) return onceHeld(*claimed.holder);
  if (sub == "run") {
    RunOptions o;
    o.once = *f.once;
    o.noTray = *f.noTray;
    o.window = *f.window && !*f.background;
    o.cfgPath = cfgPath;
    o.relaunch = *f.relaunch;
    o.dashboardPort = runPort;
    o.gui = gui;
    o.args = args;
    o.lock = claimed.lock;
    o.holder = claimed.holder;
    return run(store, o);
  }
  if (sub == "pair") {
    if (claimed.holder) {
      if (claimed.holder->role == "pair") {
        log::line("wendlod pair: another `wendlod pair` is pairing this configuration");
      } else if (claimed.holder->role == "once") {
        log::line(
            "wendlod pair: a one-shot sync (`wendlod -once`) uses this configuration — pair once "
            "it has finished");
      } else {
        log::printf(
            "wendlod pair: a running wendlod uses this configuration — pair from its dashboard{}, "
            "or stop it first",
            claimed.holder->dashboard.empty() ? "" : " at " + claimed.holder->dashboard);
      }
      return 1;
    }
    if (auto r = pairCLI(store, stdin, stdout); !r) {
      // An explained failure is the plain sentence and the call's own text: a line each.
      for (auto line : split(r.error().message(), '\n')) log::printf("wendlod pair: {}", line);
      return 1;
    }
    return 0;
  }
  if (sub == "install") {
    return desktop::install::doInstall(cfgPath, std::string_view(buildGUI) == "1", stdout);
  }
  if (sub == "uninstall") return desktop::install::doUninstall(stdout);
  log::printf("wendlod: unknown subcommand {} (run|pair|install|uninstall)", quote(sub));
  return 1;
}

}  // namespace wendlo::app
