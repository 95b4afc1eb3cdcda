// Pieces shared by the app's sources.
#pragma once

#include <functional>
#include <utility>

#include "util/context.hpp"

namespace wendlo::app {

// A context cancelled on interrupt or termination (Ctrl+C, SIGTERM, console close), and the
// function that cancels it by hand (`stop`; safe to call repeatedly from any thread).
std::pair<Context, std::function<void()>> interruptContext();

}  // namespace wendlo::app
