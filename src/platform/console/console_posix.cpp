/*
 * Answers the terminal test and copies the arguments; the other two calls have nothing to do here.
 */
#include "platform/console/console.hpp"

#include <unistd.h>

namespace wendlo::platform {

void initStdio() {}

bool attachConsole() {
  return false;
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  // An argc of 0 gives an empty range.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool isTerminal(std::FILE* f) {
  return f && ::isatty(::fileno(f)) == 1;
}

}  // namespace wendlo::platform
