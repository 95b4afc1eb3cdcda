/*
 * Does the HTTP client work that needs no connection: checking a request, splitting URLs, choosing
 * a proxy, parsing header blocks and resolving relative references. checkRequest turns bad input
 * into errors through badRequest and requestError, so a refusal names the method and URL. splitURL
 * fills the URLParts that resolveReference builds on, and strips the brackets from an IPv6 host,
 * which is the form isLoopback and inNetwork can parse. Only begin leads to a transfer, by calling
 * send; the functions here share no mutable state.
 */
#include "platform/http/http_client.hpp"

#include <algorithm>

#include "platform/http/http_client_detail.hpp"
#include "util/asio.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {

// Names compare without regard to ASCII case and the first match wins. An absent header and an
// empty one look the same to the caller. The view borrows from this response and must not outlive
// it.
std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

namespace {

// A Pending whose outcome is known from the start. finish() moves the result out, so it is good
// for one call.
class Made final : public HttpClient::Pending {
 public:
  explicit Made(Result<HttpResponse> r) : r_(std::move(r)) {}
  Result<HttpResponse> finish() override { return std::move(r_); }

 private:
  Result<HttpResponse> r_;
};

}  // namespace

std::unique_ptr<HttpClient::Pending> HttpClient::made(Result<HttpResponse> r) {
  return std::make_unique<Made>(std::move(r));
}

// Runs the whole request through send before it returns; the Pending handed back merely carries
// the result, and its finish() has nothing to wait for.
std::unique_ptr<HttpClient::Pending> HttpClient::begin(const Context& ctx, const HttpRequest& req,
                                                       std::size_t bodyLimit) {
  return made(send(ctx, req, bodyLimit));
}

namespace detail {

bool validMethod(std::string_view m) {
  return isHTTPToken(m);
}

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
    // Unsigned, since bytes above 0x7F would be negative where char is signed and would count as
    // control bytes.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// The message opens with the method in title case, "GET" giving "Get"; an empty method leaves that
// place blank. The cause stays attached.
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
    // Header names follow the same token rule as methods. CR or LF in a value would start a new
    // header line. The explicit length 3 keeps the NUL in the set, where a plain literal would end
    // before it.
    if (!validMethod(k) || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(badRequest(method, url, fmt::format("invalid header {}", quote(k))));
    }
  }
  return {};
}

// The earlier of the context's deadline and now plus `timeout`. A zero or negative timeout sets no
// limit of its own, and with no context deadline either the result is empty.
std::optional<Clock::time_point> overallDeadline(const Context& ctx,
                                                 std::chrono::milliseconds timeout) {
  std::optional<Clock::time_point> until = ctx.deadline();
  if (timeout.count() > 0) {
    auto own = Clock::now() + timeout;
    if (!until || own < *until) until = own;
  }
  return until;
}

// Expects the status line first and drops it unread. Lines may end in CRLF or bare LF, and the
// last may lack an ending. Repeated names stay as separate entries in their order of arrival;
// lines with no colon or no name are skipped.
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
    // A folded line continues the value before it, joined by one space: "A: x" followed by "  y"
    // gives "x y".
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      auto more = trimSpace(line);
      if (!more.empty()) {
        if (!out.back().second.empty()) out.back().second += ' ';
        out.back().second += more;
      }
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    out.emplace_back(std::string(line.substr(0, colon)),
                     std::string(trimSpace(line.substr(colon + 1))));
  }
  return out;
}

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Names under ".localhost" count without a lookup. Other text must parse as an address, so an
// ordinary host name ends up false.
bool isLoopback(std::string_view host) {
  if (equalFoldASCII(host, "localhost") || hasSuffix(asciiLower(host), ".localhost")) return true;
  error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

// True when `host` lies in "addr/bits".
bool inNetwork(std::string_view host, std::string_view entry) {
  auto slash = entry.find('/');
  error_code ec;
  auto h = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  auto net = asio::ip::make_address(std::string(entry.substr(0, slash)), ec);
  // An IPv4 host never matches an IPv6 network, nor the reverse; past this point both byte arrays
  // have the same length.
  if (ec || net.is_v4() != h.is_v4()) return false;
  int bits = 0;
  for (char c : entry.substr(slash + 1)) {
    // The test on `bits` comes before each multiplication, so a long run of digits cannot overflow
    // the int.
    if (c < '0' || c > '9' || bits > 128) return false;
    bits = bits * 10 + (c - '0');
  }
  std::vector<unsigned char> a, b;
  if (h.is_v4()) {
    auto x = h.to_v4().to_bytes(), y = net.to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    auto x = h.to_v6().to_bytes(), y = net.to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  if (bits > static_cast<int>(a.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

// `list` holds entries parted by commas, spaces or tabs, and "*" matches every host. Brackets and
// trailing dots come off the host first, so "[::1]" and "example.com." compare as "::1" and
// "example.com".
bool noProxyMatches(std::string_view list, std::string_view host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string h = asciiLower(host);
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[' && entry.find(']') != std::string_view::npos) {
      auto close = entry.find(']');
      std::string inner(entry.substr(1, close - 1));
      entry = std::string_view(inner);
      if (equalFoldASCII(entry, h)) return true;
      continue;
    }
    if (entry.find('/') != std::string_view::npos) {
      if (inNetwork(h, entry)) return true;
      continue;
    }
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::string e = asciiLower(entry);
    if (h == e) return true;
    // A subdomain matches only at a dot: entry "example.com" covers "api.example.com" but not
    // "badexample.com".
    if (h.size() > e.size() && hasSuffix(h, e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

// An empty result means a direct connection. Loopback hosts go direct whatever the settings say;
// otherwise the scheme's own proxy comes before the general one, and the noProxy list can still
// rule it out.
std::string proxyFor(const ProxyEnv& env, bool https, std::string_view host) {
  if (isLoopback(host)) return {};
  const std::string& own = https ? env.https : env.http;
  const std::string& chosen = own.empty() ? env.all : own;
  if (chosen.empty()) return {};
  if (!env.noProxy.empty() && noProxyMatches(env.noProxy, host)) return {};
  return chosen;
}

Result<URLParts> splitURL(std::string_view url, std::string_view defaultScheme) {
  URLParts u;
  std::string_view rest = url;
  auto sep = url.find("://");
  std::string scheme =
      sep == std::string_view::npos ? std::string(defaultScheme) : asciiLower(url.substr(0, sep));
  if (sep != std::string_view::npos) rest = url.substr(sep + 3);
  if (scheme == "https") {
    u.https = true;
  } else if (scheme != "http") {
    return fail(Error(fmt::format("unsupported scheme {}", quote(scheme)), ErrorKind::Decode));
  }
  auto authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  // The last '@' ends the user info, so an unescaped '@' in a password stays in the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    // A part with a malformed escape is taken as it is written.
    auto decoded = [](std::string_view part) {
      return percentDecode(part).value_or(std::string(part));
    };
    u.user = decoded(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = decoded(info.substr(colon + 1));
    u.hasUserInfo = true;
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error("invalid host", ErrorKind::Decode));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(Error("invalid host", ErrorKind::Decode));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(Error("missing host", ErrorKind::Decode));
  u.host = std::string(host);
  u.port = u.https ? 443 : 80;
  if (!port.empty()) {
    unsigned long p = 0;
    for (char c : port) {
      // Checking `p` before it grows keeps it from overflowing; the range test after the loop
      // catches a last digit that takes it past 65535. A colon with no digits keeps the default
      // port and leaves portGiven unset.
      if (c < '0' || c > '9' || p > 65535) {
        return fail(Error(fmt::format("invalid port {}", quote(port)), ErrorKind::Decode));
      }
      p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) {
      return fail(Error(fmt::format("invalid port {}", quote(port)), ErrorKind::Decode));
    }
    u.port = static_cast<std::uint16_t>(p);
    u.portGiven = true;
  }
  bool v6 = u.host.find(':') != std::string::npos;
  u.hostPort = v6 ? "[" + u.host + "]" : u.host;
  // The scheme's default port is left out even when the URL spelled it, though portGiven still
  // records that it did.
  if (u.port != (u.https ? 443 : 80)) u.hostPort += ":" + std::to_string(u.port);
  tail = tail.substr(0, tail.find('#'));
  u.target = std::string(tail);
  // A URL with only a query still needs a path: "?q" becomes "/?q".
  if (u.target.empty() || u.target.front() != '/') u.target.insert(0, "/");
  return u;
}

std::string resolveReference(const URLParts& base, std::string_view ref) {
  std::string_view scheme = base.https ? "https" : "http";
  auto colon = ref.find(':');
  auto firstSep = ref.find_first_of("/?#");
  // A colon marks a scheme only ahead of any '/', '?' or '#', so "a/b:c" stays relative. With no
  // such separator firstSep is npos, and the comparison still holds.
  if (colon != std::string_view::npos && colon > 0 && colon < firstSep) return std::string(ref);
  std::string origin = fmt::format("{}://{}", scheme, base.hostPort);
  if (hasPrefix(ref, "//")) return fmt::format("{}:{}", scheme, ref);
  if (hasPrefix(ref, "/")) return origin + std::string(ref);
  std::string_view path = base.target;
  path = path.substr(0, path.find('?'));
  if (ref.empty()) return origin + base.target;
  if (ref.front() == '?') return origin + std::string(path) + std::string(ref);
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(ref);
}

}  // namespace detail
}  // namespace wendlo::platform
