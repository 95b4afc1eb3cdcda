// The one-shot sync (`run -once`): one heartbeat and one registration of the project, the outcome
// printed on `out`.
#pragma once

#include <cstdio>

#include "config/config.hpp"
#include "util/context.hpp"

namespace wendlo::app {

void runOnce(const Context& ctx, config::Store& cfg, bool paired, std::FILE* out);

}  // namespace wendlo::app
