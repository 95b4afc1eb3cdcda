// Runs a function when the scope ends, on every way out (return, early return, exception), for
// the clean-up that belongs to a scope but to no object: a flag put back, a counter decremented, a
// context cancelled before the threads that use it are joined.
//
//   ScopeExit endTasks([&] { stopTasks(); });
//
// Not copyable or movable: the function runs exactly once, where the helper was declared.
#pragma once

#include <utility>

namespace wendlo {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace wendlo
