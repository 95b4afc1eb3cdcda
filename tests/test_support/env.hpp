// Setting and clearing environment variables from tests, the same way on every system. Values are
// UTF-8; Windows gets them in UTF-16, so that names outside ASCII arrive whole.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include "platform/base/wide.hpp"
#endif

namespace wendlo::test {

// Sets `name` to `value`, or removes it when `value` is nullopt.
inline void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _wputenv_s(platform::widen(name).c_str(), value ? platform::widen(*value).c_str() : L"");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

// Sets a variable for the rest of the scope and puts the old value (or its absence) back after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setEnv(name_, value);
  }
  ~ScopedEnv() { setEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace wendlo::test
