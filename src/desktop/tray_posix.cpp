// No notification area here: the icon is not shown.
#include "desktop/desktop.hpp"

namespace wendlo::desktop::tray {

void Start(const Context&, Deps) {}

}  // namespace wendlo::desktop::tray
