// Pieces shared by the HTTP client backends (not part of the public interface).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_client.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace wendlo::platform::detail {

// True when `m` is a non-empty HTTP token (the characters RFC 9110 allows in a method).
bool validMethod(std::string_view m);

// An absolute http:// or https:// URL with a host; checked before anything is sent.
bool validURL(std::string_view url);

// "Get \"url\": <cause>" with the cause (and its kind) kept.
Error requestError(std::string_view method, std::string_view url, const Error& cause);

// A request that cannot be formed (bad method or URL); kind Decode, nothing was sent.
Error badRequest(std::string_view method, std::string_view url, std::string_view why);

// Checks method, URL and every header (a token name, no CR, LF or NUL in the value) before
// anything is sent; the error is badRequest's.
Result<> checkRequest(const HttpRequest& req);

// The earlier of now + timeout (unless zero) and the context's deadline.
std::optional<Clock::time_point> overallDeadline(const Context& ctx,
                                                 std::chrono::milliseconds timeout);

// Splits a raw header block ("HTTP/1.1 200 OK\r\nName: value\r\n...") into its header lines, in
// order, keeping repeated names; folded continuation lines are joined to the previous value.
HeaderList parseHeaderBlock(std::string_view block);

// The pieces of an http:// or https:// URL.
struct URLParts {
  bool https = false;
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 0;
  bool portGiven = false;
  std::string hostPort;  // for "Host:": the host, and the port when it is not the scheme's own
  std::string target;    // path and query ("/" at least), without the fragment
  bool hasUserInfo = false;
  std::string user, password;  // percent-decoded
};

// Splits `url`; `defaultScheme` applies when it has none (empty: a scheme is required). Errors
// (kind Decode) for other schemes, a missing host or a bad port.
Result<URLParts> splitURL(std::string_view url, std::string_view defaultScheme);

// The absolute URL a redirect's Location (absolute or relative) names, seen from `base`.
std::string resolveReference(const URLParts& base, std::string_view ref);

// Proxy settings as read from the environment.
struct ProxyEnv {
  std::string http, https, all, noProxy;
};

// True when `host` is named by the no-proxy list: "*", a host name (which also covers its
// subdomains; a leading dot is optional), an IP address, or a network as "address/bits".
bool noProxyMatches(std::string_view list, std::string_view host);

// The proxy URL for a request to `host`, or empty for a direct connection. Loopback hosts are
// always reached directly.
std::string proxyFor(const ProxyEnv& env, bool https, std::string_view host);

}  // namespace wendlo::platform::detail
