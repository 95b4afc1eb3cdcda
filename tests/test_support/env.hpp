// Setting and clearing environment variables from tests, the same way on every system.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace wendlo::test {

// Sets `name` to `value`, or removes it when `value` is nullopt.
inline void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace wendlo::test
