// The process-wide logger.
//
// Every line is "YYYY/MM/DD HH:MM:SS message\n" in local time, written to standard error with a
// single write so lines from different threads never interleave. Tests may divert lines to a sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace wendlo::log {

// Writes one line. A newline is added when the message lacks one.
void line(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Formats the line as it would be written (timestamp included).
std::string formatLine(std::string_view message);

// Sends lines to `sink` instead of standard error (the full line, timestamp and newline included);
// an empty function restores standard error. Returns the previous sink.
using Sink = std::function<void(std::string_view)>;
Sink setSink(Sink sink);

// Re-binds the logger to the process's current standard error (after a console attach).
void reopenStderr();

}  // namespace wendlo::log
