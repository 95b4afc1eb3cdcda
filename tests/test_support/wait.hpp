// Waiting for a condition rather than sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace wendlo::test {

// Sanitizer builds run the code several times slower (and their runtimes make resident memory
// meaningless); a bound that holds code to a pace is this many times wider there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
inline constexpr int kSlowdown = 3;
#else
inline constexpr bool kSanitized = false;
inline constexpr int kSlowdown = 1;
#endif

// Checks `pred` every few milliseconds until it holds or `limit` has passed; the result of the
// last check. The default limit is generous, for a loaded machine: a wait that holds returns as
// soon as it does.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace wendlo::test
