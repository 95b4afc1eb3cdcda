#include "util/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace wendlo::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
Sink& currentSink() {
  static Sink s;
  return s;
}

void writeStderr(std::string_view s) {
  // One write call per line; retry short writes.
  while (!s.empty()) {
#ifdef _WIN32
    int n = _write(2, s.data(), static_cast<unsigned>(s.size()));
#else
    ssize_t n = ::write(2, s.data(), s.size());
#endif
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string formatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(stamp);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

void line(std::string_view message) {
  std::string s = formatLine(message);
  std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(s);
    return;
  }
  writeStderr(s);
}

Sink setSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  Sink old = std::move(currentSink());
  currentSink() = std::move(sink);
  return old;
}

void reopenStderr() {
  // Lines go straight to file descriptor 2 with no buffering of their own, so a descriptor that was
  // re-pointed by the console attach is picked up by the next line; nothing to rebuild.
}

}  // namespace wendlo::log
