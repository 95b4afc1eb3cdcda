#include "util/log.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace wendlo::log {
namespace {

// The file lines are kept in, guarded by the sink's lock.
struct Kept {
  std::string path;
  std::uintmax_t max = 0;
  std::uintmax_t size = 0;
  std::ofstream out;
};

// Everything the logger holds. It is made on first use and never destroyed: a thread that logs
// while the program's statics are being torn down at exit still finds it whole. Every line is
// flushed as it is kept, so nothing waits for a destructor.
struct State {
  std::mutex m;
  Sink sink;
  Kept kept;
};
State& state() {
  static State* const s = new State;
  return *s;
}
std::mutex& sinkMutex() {
  return state().m;
}
Sink& currentSink() {
  return state().sink;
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

constexpr std::size_t kOutsideMax = 200;

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x" + hexEncode(text.substr(i, 1));
    } else if (char32_t cp; c >= 0x80 && decodeUTF8(text, i, cp) == 2 && cp < 0xA0) {
      // The C1 controls, U+0080 to U+009F.
      const char byte = static_cast<char>(cp);
      out += "\\u00" + hexEncode(std::string_view(&byte, 1));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string outside(std::string_view text) {
  if (text.size() <= kOutsideMax) return escapeControls(text);
  std::string out = escapeControls(text.substr(0, kOutsideMax));
  out += "...";
  return out;
}

std::string outside(const Error& e) {
  for (const Error* c = &e; c; c = c->cause()) {
    if (!c->detail().empty()) return escapeControls(e.message());
  }
  return outside(e.message());
}

std::string formatLine(std::string_view message) {
  std::string out = localTime(std::chrono::system_clock::now());
  out.push_back(' ');
  // A message may end in its own newline; any other control character is escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out.append(escapeControls(message));
  out.push_back('\n');
  return out;
}

namespace {

Kept& kept() {
  return state().kept;
}

void keepLine(std::string_view s) {
  Kept& k = kept();
  if (!k.out.is_open()) return;
  if (k.size > 0 && k.size + s.size() > k.max) {
    // Full: the lines so far become the older file, and a new one is begun.
    k.out.close();
    std::error_code ec;
    std::filesystem::rename(fsPath(k.path), fsPath(k.path + ".1"), ec);
    k.out.open(fsPath(k.path), std::ios::binary | std::ios::trunc);
    k.size = 0;
    if (!k.out.is_open()) return;
  }
  k.out.write(s.data(), static_cast<std::streamsize>(s.size()));
  k.out.flush();
  k.size += s.size();
}

}  // namespace

Result<> keepFile(const std::string& path, std::uintmax_t maxBytes) {
  std::lock_guard lock(sinkMutex());
  Kept& k = kept();
  if (k.out.is_open()) k.out.close();
  k.path.clear();
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(fsPath(path).parent_path(), ec);
  auto size = std::filesystem::file_size(fsPath(path), ec);
  k.out.open(fsPath(path), std::ios::binary | std::ios::app);
  if (!k.out.is_open()) return fail(Error(fmt::format("log file {}: cannot be opened", path)));
  k.path = path;
  k.max = maxBytes;
  k.size = ec ? 0 : size;
  return {};
}

std::string keptFile() {
  std::lock_guard lock(sinkMutex());
  return kept().path;
}

std::vector<std::string> lastLines(std::size_t n) {
  std::string path = keptFile();
  std::deque<std::string> out;
  if (path.empty() || n == 0) return {};
  // The current file's lines, then the older file's in front while there are too few.
  for (const std::string& p : {path, path + ".1"}) {
    std::ifstream in(fsPath(p), std::ios::binary);
    if (!in) continue;
    std::deque<std::string> these;
    for (std::string l; std::getline(in, l);) {
      these.push_back(std::move(l));
      if (these.size() > n) these.pop_front();
    }
    while (!these.empty() && out.size() < n) {
      out.push_front(std::move(these.back()));
      these.pop_back();
    }
    if (out.size() >= n) break;
  }
  return {out.begin(), out.end()};
}

void line(std::string_view message) {
  std::string s = formatLine(message);
  std::lock_guard lock(sinkMutex());
  keepLine(s);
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
