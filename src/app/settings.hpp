// The status report and live settings changes: what the dashboard and the tray see of the daemon
// and how a settings change from the dashboard is applied. Both may be called from any thread.
#pragma once

#include "app/daemon.hpp"
#include "dashboard/dashboard.hpp"

namespace wendlo::app {

// What the dashboard and the tray show; never fails (missing parts stay empty).
dashboard::StatusReport statusReport(daemon& d);

// Applies a partial settings change (service side first when paired), saves it and restarts the
// running set where needed. The value is whether the program itself must restart for the change
// to take full effect. `ctx` is the root token.
Result<bool> updateConfig(daemon& d, const Context& ctx, const dashboard::ConfigRequest& req);

// A custom PHP executable as it must be to be stored: an existing file that answers "-v" with a
// PHP version.
Result<> checkPHPBin(const Context& ctx, const std::string& bin);

}  // namespace wendlo::app
