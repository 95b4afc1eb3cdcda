// No notification area here: the icon is not shown.
#include "desktop/desktop.hpp"

namespace wendlo::desktop::tray {

// By value, as the Windows icon keeps its own copy.
Icon Start(const Context&, Deps) {  // NOLINT(performance-unnecessary-value-param)
  return {};
}

}  // namespace wendlo::desktop::tray
