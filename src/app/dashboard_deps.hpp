// The dashboard's callbacks, wired to the daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/daemon.hpp"
#include "dashboard/dashboard.hpp"

namespace wendlo::app {

// The callbacks work on `d`, the root token `root`, the resolved configuration path and `stop`
// (which ends the daemon). `gui`: the windowed build (for start at login).
dashboard::Deps dashboardDeps(const std::shared_ptr<daemon>& d, const Context& root,
                              const std::string& cfgPath, const std::function<void()>& stop,
                              bool gui = false);

}  // namespace wendlo::app
