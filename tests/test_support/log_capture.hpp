// The process's log lines, taken from standard error for the life of one object.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace wendlo::test {

// Every line logged while it lives is kept here instead of going to standard error; the sink
// before it comes back when it ends (or at stop()). Lines may come from any thread.
class LogCapture {
 public:
  LogCapture() {
    old_ = log::setSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      raw_.emplace_back(l);
    });
  }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Gives the lines back to the sink before; what was kept stays readable.
  void stop() {
    if (!stopped_) log::setSink(std::move(old_));
    stopped_ = true;
  }

  // The lines as written: time stamp and line feed included.
  std::vector<std::string> raw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }
  // The messages: each line without its time stamp and line feed.
  std::vector<std::string> lines() const { return with(""); }
  // The messages that contain `part`.
  std::vector<std::string> with(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : raw_) {
      std::string m = message(l);
      if (m.find(part) != std::string::npos) out.push_back(std::move(m));
    }
    return out;
  }
  // How many messages begin with `prefix`.
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& m : lines()) n += m.starts_with(prefix);
    return n;
  }
  // Every message, each on a line of its own (for a failure's context).
  std::string all() const {
    std::string s;
    for (const auto& m : lines()) s += m + "\n";
    return s;
  }

 private:
  static std::string message(std::string_view l) {
    constexpr std::size_t kStamp = std::string_view("YYYY/MM/DD HH:MM:SS ").size();
    l.remove_prefix(std::min(l.size(), kStamp));
    while (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    return std::string(l);
  }

  mutable std::mutex mu_;
  std::vector<std::string> raw_;
  log::Sink old_;
  bool stopped_ = false;
};

}  // namespace wendlo::test
