// The entry point of every test program. Before any test runs, the process gets user folders of its
// own (HOME, XDG_CONFIG_HOME, APPDATA, LOCALAPPDATA, USERPROFILE) in a fresh temporary folder, so
// no test, and no program a test starts, can read or change the real user's configuration. The
// folder goes away when the tests end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

// Names every skipped case with its reason at the end of the program, one line each, so that a
// summary can list them: ctest counts a program with skipped cases as passed.
class SkipLister : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const auto* suite = unit.GetTestSuite(s);
      for (int t = 0; t < suite->total_test_count(); ++t) {
        const auto* info = suite->GetTestInfo(t);
        const auto* result = info->result();
        if (!result->Skipped()) continue;
        std::string reason;
        for (int i = 0; i < result->total_part_count(); ++i) {
          const auto& part = result->GetTestPartResult(i);
          if (part.skipped()) reason = part.message();
        }
        for (char& c : reason) {
          if (c == '\n' || c == '\r') c = ' ';
        }
        std::printf("SKIPPED: %s.%s: %s\n", suite->name(), info->name(),
                    reason.empty() ? "(no reason given)" : reason.c_str());
      }
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path sandbox = makeSandbox();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLister);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(sandbox, ec);
  return rc;
}
