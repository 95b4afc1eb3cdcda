// The process-wide logger.
//
// Every line is "YYYY/MM/DD HH:MM:SS message\n" in local time, written to standard error with a
// single write so lines from different threads never interleave. Tests may divert lines to a sink.
//
// A line is always one line: control characters inside a message are written escaped ("\n",
// "\x1b"), so text that came from outside can neither start a line of its own nor drive the
// terminal. Such text is also passed through outside() where it goes into a message, which keeps
// the line short however large the text was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"

namespace wendlo::log {

// Writes one line. A newline is added when the message lacks one.
void line(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Text that came from outside the program (a service's reply, a decoder message quoting its
// input, a file name, another program's output) as it goes into a log line: its first 200 bytes
// followed by "..." when it is longer (the cut counts bytes and may split a character), with
// control characters escaped.
std::string outside(std::string_view text);
// An error's message as it goes into a log line: like outside(), except that an error that keeps
// its outside text whole as a detail (it or an error it wraps) shows that text shortened already,
// so its message keeps its length.
std::string outside(const Error& e);

// Control characters escaped: \n, \r and \t as such, other C0 bytes and DEL as \xNN, the C1
// range (U+0080 to U+009F) as \u00NN. Everything else is left as it is.
std::string escapeControls(std::string_view text);

// Formats the line as it would be written (timestamp included).
std::string formatLine(std::string_view message);

// Sends lines to `sink` instead of standard error (the full line, timestamp and newline included);
// an empty function restores standard error. Returns the previous sink.
using Sink = std::function<void(std::string_view)>;
Sink setSink(Sink sink);

// Re-binds the logger to the process's current standard error (after a console attach).
void reopenStderr();

// Also keeps every line in the file at `path` (made when missing), for a program without a
// console and for the dashboard's Log view. The file stays below `maxBytes`: when a line would
// pass that, the file becomes "<path>.1" (replacing the one before) and a new one is begun. An
// empty path stops keeping. A file that cannot be opened is an error and nothing is kept.
Result<> keepFile(const std::string& path, std::uintmax_t maxBytes = 1024 * 1024);
// The file lines are kept in; empty when none.
std::string keptFile();
// The last `n` lines kept (from the older file too when the current one holds fewer), oldest
// first, without their line feeds.
std::vector<std::string> lastLines(std::size_t n);

}  // namespace wendlo::log
