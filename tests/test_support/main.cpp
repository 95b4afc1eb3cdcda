// The entry point of every test program. Before any test runs, the process gets user folders of its
// own (HOME, XDG_CONFIG_HOME, APPDATA, LOCALAPPDATA, USERPROFILE) in a fresh temporary folder, so
// no test, and no program a test starts, can read or change the real user's configuration. The
// folder goes away when the tests end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support/env.hpp"
#include "util/paths.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

fs::path makeSandbox() {
#ifdef _WIN32
  auto pid = _getpid();
#else
  auto pid = ::getpid();
#endif
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path root = fs::temp_directory_path() /
                  ("wendlo-test-user-" + std::to_string(pid) + "-" + std::to_string(stamp));
  const std::pair<const char*, const char*> vars[] = {{"HOME", "home"},
                                                      {"USERPROFILE", "home"},
                                                      {"XDG_CONFIG_HOME", "home/.config"},
                                                      {"APPDATA", "appdata/roaming"},
                                                      {"LOCALAPPDATA", "appdata/local"}};
  for (const auto& [name, rel] : vars) {
    fs::path p = root / fs::path(rel).make_preferred();
    fs::create_directories(p);
    wendlo::test::setEnv(name, wendlo::pathString(p));
  }
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path sandbox = makeSandbox();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(sandbox, ec);
  return rc;
}
