// Shared between the icon's files.
#pragma once

#include <string_view>

namespace wendlo::desktop::tray {

// One line to the hook set with setLog (nothing when none is set).
void logLine(std::string_view line);

}  // namespace wendlo::desktop::tray
