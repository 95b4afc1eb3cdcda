/*
 * Leaves the standard streams untouched and copies the arguments.
 */
#include "platform/console.hpp"

namespace wendlo::platform {

void initStdio() {}

bool attachConsole() {
  return false;
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  // With argc 0 nothing is skipped, so the range stays empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace wendlo::platform
