// The run loop: the daemon from start-up to shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/instance.hpp"
#include "config/config.hpp"

namespace wendlo::app {

struct RunOptions {
  bool once = false;
  bool noTray = false;
  bool window = false;
  std::string cfgPath;
  bool relaunch = false;
  // The dashboard's port for this run only, in place of the configuration's; 0 lets the system
  // choose a free one.
  std::optional<std::int64_t> dashboardPort;
  bool gui = false;  // the windowed build: start at login adds -background; selects the update
  // The program's own arguments, handed to the next version when it replaces this one.
  std::vector<std::string> args;
  // The configuration's lock, held for the whole run; or, when another process holds it, what
  // that process says of itself (this run then hands over to it).
  std::shared_ptr<platform::FileLock> lock;
  std::optional<Holder> holder;
};
// Runs on the main thread until the daemon is stopped; returns the exit status.
int run(config::Store& cfg, const RunOptions& opts);

}  // namespace wendlo::app
