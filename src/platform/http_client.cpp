#include "platform/http_client.hpp"

#include <algorithm>

#include "platform/http_client_detail.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {

// The first match wins when a name is repeated. A missing header and one with an empty value both
// give an empty view.
std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

namespace detail {

bool validMethod(std::string_view m) {
  return isHTTPToken(m);
}

// A first screen only: user info and port stay part of `host` here, and splitURL examines them.
// The scheme may be in any case.
bool validURL(std::string_view url) {
  std::string_view rest;
  if (hasPrefix(asciiLower(url.substr(0, 7)), "http://")) {
    rest = url.substr(7);
  } else if (hasPrefix(asciiLower(url.substr(0, 8)), "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == ':') return false;
  // No white space or control bytes anywhere: they would change the request line.
  return std::none_of(url.begin(), url.end(), [](char c) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and count as
    // a control byte.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

Error requestError(std::string_view method, std::string_view url, const Error& cause) {
  std::string op;
  if (!method.empty()) op = std::string(1, method[0]) + asciiLower(method.substr(1));
  return Error::wrapWithMessage(fmt::format("{} {}: {}", op, quote(url), cause.message()), cause);
}

Error badRequest(std::string_view method, std::string_view url, std::string_view why) {
  return requestError(method, url, Error(std::string(why), ErrorKind::Decode));
}

Result<> checkRequest(const HttpRequest& req) {
  const std::string& method = req.method;
  const std::string& url = req.url;
  if (!validMethod(method)) {
    return fail(badRequest(method, url, fmt::format("invalid method {}", quote(method))));
  }
  if (!validURL(url)) return fail(badRequest(method, url, "invalid URL"));
  for (const auto& [k, v] : req.headers) {
    // Header names follow the same token rule as methods. A CR or LF in a value would end the line
    // and let the rest pass as another header. The length 3 is given because the NUL would
    // otherwise end the literal.
    if (!validMethod(k) || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(badRequest(method, url, fmt::format("invalid header {}", quote(k))));
    }
  }
  return {};
}

// The earlier of the context's deadline and now + timeout: with 5 seconds left on the context and
// a timeout of 30, the 5 seconds hold. A timeout of zero or less sets no limit of its own, and
// with neither the result is empty.
std::optional<Clock::time_point> overallDeadline(const Context& ctx,
                                                 std::chrono::milliseconds timeout) {
  std::optional<Clock::time_point> until = ctx.deadline();
  if (timeout.count() > 0) {
    auto own = Clock::now() + timeout;
    if (!until || own < *until) until = own;
  }
  return until;
}

// Splits at LF and drops a CR before it, so both line endings work. The first line is skipped
// unread, so a block must start with its status line.
HeaderList parseHeaderBlock(std::string_view block) {
  HeaderList out;
  bool first = true;
  while (!block.empty()) {
    auto eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {  // the status line
      first = false;
      continue;
    }
    if (line.empty()) continue;
    // A line that starts with white space continues the value above it: "A: b" followed by " c"
    // gives "b c".
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      auto more = trimSpace(line);
      if (!more.empty()) {
        if (!out.back().second.empty()) out.back().second += ' ';
        out.back().second += more;
      }
      continue;
    }
    auto colon = line.find(':');
    // A line with no colon or no name is dropped, and parsing goes on with the next.
    if (colon == std::string_view::npos || colon == 0) continue;
    out.emplace_back(std::string(line.substr(0, colon)),
                     std::string(trimSpace(line.substr(colon + 1))));
  }
  return out;
}

}  // namespace detail
}  // namespace wendlo::platform
