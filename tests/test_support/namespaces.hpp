// For tests that run a part of themselves in Linux namespaces of their own (unshare(1)): a private
// mount for a small tmpfs, a private pid namespace to choose process ids in, without touching the
// host's.
//
// Root needs no user namespace for these; anyone else gets one that maps them to root inside
// ("--map-root-user"), which some systems refuse. Where the namespace cannot be had the test skips
// with the reason, unless WENDLO_REQUIRE_NAMESPACES=1 says that this machine allows them: then it
// fails, so that a machine that should run the test cannot quietly stop doing so.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace wendlo::test {

inline bool namespacesRequired() {
  const char* v = std::getenv("WENDLO_REQUIRE_NAMESPACES");
  return v && std::string_view(v) == "1";
}

// unshare's arguments for namespaces of the given kinds ("--mount", "--pid", ...).
inline std::vector<std::string> unshareArgs(std::vector<std::string> kinds) {
  if (::geteuid() != 0) kinds.insert(kinds.begin(), "--map-root-user");
  return kinds;
}

}  // namespace wendlo::test

// Ends the test where no namespace could be had: a skip, or a failure where they are required.
#define WENDLO_NO_NAMESPACE(reason)                                               \
  do {                                                                            \
    if (::wendlo::test::namespacesRequired()) FAIL() << (reason);                 \
    GTEST_SKIP() << (reason) << " (WENDLO_REQUIRE_NAMESPACES=1 makes this fail)"; \
  } while (0)
