// A helper program for the process-unit tests. Its behaviour is picked by its first argument:
//   owner FILE   starts "parent FILE" as a contained child, then sleeps
//   parent FILE  starts "sleep" as an ordinary child (one that does not watch its own parent),
//                writes "<own id> <child id>" to FILE, then sleeps
//   sleep        sleeps
//   exit         ends at once
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/process/process.hpp"

using namespace wendlo;

namespace {

[[noreturn]] void sleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int startSelf(const std::string& self, std::vector<std::string> args, bool contain,
              std::unique_ptr<platform::Process>& out) {
  platform::ProcessSpec spec;
  spec.program = self;
  spec.args = std::move(args);
  spec.contain = contain;
  spec.hideWindow = true;
  auto p = platform::Process::start(spec);
  if (!p) {
    std::fprintf(stderr, "process_owner: %s\n", p.error().message().c_str());
    return 4;
  }
  out = std::move(*p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (!std::filesystem::exists(self) && std::filesystem::exists(self + ".exe")) self += ".exe";
  std::string cmd = argc > 1 ? argv[1] : "";
  std::string file = argc > 2 ? argv[2] : "";
  std::unique_ptr<platform::Process> child;
  if (cmd == "owner") {
    if (int rc = startSelf(self, {"parent", file}, true, child)) return rc;
    sleepForever();
  }
  if (cmd == "parent") {
    if (int rc = startSelf(self, {"sleep"}, false, child)) return rc;
#ifdef _WIN32
    int own = static_cast<int>(GetCurrentProcessId());
#else
    int own = static_cast<int>(::getpid());
#endif
    // Written whole, then renamed, so a reader never sees half of it.
    std::string tmp = file + ".tmp";
    { std::ofstream(tmp) << own << " " << child->pid() << "\n"; }
    std::filesystem::rename(tmp, file);
    sleepForever();
  }
  if (cmd == "sleep") sleepForever();
  if (cmd == "exit") return 0;
  std::fprintf(stderr, "process_owner: unknown command\n");
  return 64;
}
