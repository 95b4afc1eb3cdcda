#include <cstdlib>
#include <exception>

#include "app/app.hpp"
#include "platform/console/console.hpp"
#include "util/log.hpp"

namespace {

// What an escaped exception says about itself, for the one line written before exiting.
std::string describe(const std::exception_ptr& e) {
  if (!e) return "terminate called without an active exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The last resort: nothing should ever get here, and when something does the user gets one line
// naming it and exit status 1, not an abort with a core dump.
[[noreturn]] void lastResort() {
  wendlo::log::printf("wendlod: internal error: {}", describe(std::current_exception()));
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(lastResort);
  try {
    return wendlo::app::Main(wendlo::platform::commandLineArgs(argc, argv));
  } catch (...) {
    lastResort();
  }
}
