// The version text this program reports; each program is built with its own (see CMakeLists.txt).
#include "app/app.hpp"

namespace wendlo::app {
extern const std::string_view kVersion = WENDLO_VERSION_TEXT;
}
