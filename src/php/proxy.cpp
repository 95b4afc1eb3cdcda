// Forwarding one visitor request to the PHP built-in server and turning its answer into a complete
// serve::Answer.

#include <algorithm>
#include <array>
#include <optional>

#include "php/php.hpp"
#include "util/scope.hpp"
#include "util/strings.hpp"

namespace wendlo::php {

namespace {

constexpr int maxRedirects = 10;

// Hop-by-hop headers: never copied, in either direction (nor is Content-Length).
constexpr std::array<std::string_view, 6> skipReqHeaders = {
    "connection", "keep-alive", "transfer-encoding", "upgrade", "te", "trailer",
};

// The proxy's own failures: no server to ask, no usable answer from it.
serve::Answer failure(std::string_view msg) {
  return serve::textAnswer(502, msg, serve::Origin::Error);
}

bool skipHeader(std::string_view lower) {
  return lower == "content-length" ||
         std::find(skipReqHeaders.begin(), skipReqHeaders.end(), lower) != skipReqHeaders.end();
}

// The built-in server names itself in a "Host" header of its answers: that is no response header
// and would tell every visitor the upstream's loopback port.
bool skipAnswerHeader(std::string_view lower) {
  return skipHeader(lower) || lower == "host";
}

// Bytes that may stand unescaped in a request target.
bool urlSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view ok = "-._~!$&'()*+,;=:@/?";
  return ok.find(static_cast<char>(c)) != std::string_view::npos;
}

// Escapes the bytes that cannot appear in a request target (spaces, quotes, non-ASCII...), keeping
// existing escapes. Control bytes, and a malformed escape in the path, make it unusable.
std::optional<std::string> encodePart(std::string_view s, bool strictEscapes) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '%') {
      bool valid = i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
      if (!valid && strictEscapes) return std::nullopt;
      out += valid ? "%" : "%25";
      continue;
    }
    if (urlSafe(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "path" or "path?query", ready to follow "http://host:port".
std::optional<std::string> requestTarget(std::string_view path, std::string_view query) {
  if (path.empty()) path = "/";
  if (path.front() != '/') return std::nullopt;
  auto p = encodePart(path, true);
  if (!p) return std::nullopt;
  if (query.empty()) return p;
  auto q = encodePart(query, false);
  if (!q) return std::nullopt;
  return *p + "?" + *q;
}

// Removes "." and ".." segments from an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  auto segs = split(path, '/');
  for (size_t i = 0; i < segs.size(); ++i) {
    auto s = segs[i];
    bool last = i + 1 == segs.size();
    if (s == ".") {
      if (last) out.push_back("");
      continue;
    }
    if (s == "..") {
      if (out.size() > 1) out.pop_back();
      if (last) out.push_back("");
      continue;
    }
    out.push_back(s);
  }
  std::string r;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r += out[i];
  }
  if (r.empty() || r.front() != '/') r.insert(r.begin(), '/');
  return r;
}

struct Target {
  std::string scheme;     // lower case
  std::string authority;  // lower case
  std::string path;       // from "/", possibly with "?query"
};

// Where a "Location" leads, resolved against the current target on our upstream.
std::optional<Target> resolveLocation(std::string_view loc, std::string_view addr,
                                      std::string_view current) {
  if (auto hash = loc.find('#'); hash != std::string_view::npos) loc = loc.substr(0, hash);
  if (std::any_of(loc.begin(), loc.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = loc.find(':');
  bool hasScheme =
      colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(loc[0])) &&
      loc.substr(0, colon).find_first_of("/?") == std::string_view::npos &&
      std::all_of(loc.begin(), loc.begin() + static_cast<long>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  Target t;
  std::string_view rest = loc;
  if (hasScheme) {
    t.scheme = asciiLower(loc.substr(0, colon));
    rest = loc.substr(colon + 1);
  } else {
    t.scheme = "http";
  }
  if (hasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    t.authority = asciiLower(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  } else if (hasScheme) {
    return t;  // "mailto:x" and the like: not ours
  } else {
    t.authority = asciiLower(addr);
  }
  std::string_view curPath = current.substr(0, current.find('?'));
  std::string_view refPath = rest.substr(0, rest.find('?'));
  std::string_view refQuery =
      rest.find('?') == std::string_view::npos ? std::string_view{} : rest.substr(rest.find('?'));
  std::string path;
  if (hasScheme || hasPrefix(loc, "//")) {
    path = refPath.empty() ? "/" : std::string(refPath);
  } else if (refPath.empty()) {
    path = std::string(curPath);
    if (refQuery.empty()) {  // an empty reference keeps the current query too
      t.path = std::string(current);
      return t;
    }
  } else if (refPath.front() == '/') {
    path = std::string(refPath);
  } else {
    path = std::string(curPath.substr(0, curPath.rfind('/') + 1)) + std::string(refPath);
  }
  t.path = removeDotSegments(path) + std::string(refQuery);
  return t;
}

}  // namespace

serve::Answer Runtime::Handle(const Context& ctx, std::string_view method, std::string_view path,
                              std::string_view query, const serve::HeaderMap& headers,
                              std::string_view body) const {
  auto [member, server] = pick();
  if (!member) return failure("php upstream not running");
  // The request counts as in flight on its server until its answer (redirects included) is in.
  ScopeExit done([&inFlight = member->inFlight] { inFlight.fetch_sub(1); });
  const std::string& addr = server->addr;
  auto target = requestTarget(path, query);
  if (!isHTTPToken(method) || !target)
    return serve::textAnswer(400, "bad request", serve::Origin::PHP);

  // One value per canonical name; the upstream's own address goes in "Host".
  std::map<std::string, std::string> sendHeaders;
  for (const auto& [name, value] : headers) {
    std::string lower = asciiLower(name);
    // The readiness probe is ours alone: a visitor never gets the router to answer one.
    if (skipHeader(lower) || lower == "host" || lower == "x-wendlo-probe") continue;
    sendHeaders[canonicalHeaderName(name)] = value;
  }
  platform::HeaderList hdrs(sendHeaders.begin(), sendHeaders.end());

  std::string curMethod(method);
  std::string curTarget = *target;
  bool withBody = true;
  for (int redirects = 0;; ++redirects) {
    platform::HttpRequest req;
    req.method = curMethod;
    req.url = "http://" + addr + curTarget;
    req.headers = hdrs;
    if (withBody && !body.empty()) req.body = body;
    auto resp = hc_->send(ctx, req, maxResponseBytes);
    if (!resp) return failure("php upstream unreachable");

    int st = resp->status;
    std::string_view location = resp->header("Location");
    bool redirect =
        (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && !location.empty();
    // A redirect that sets a cookie goes back to the visitor as it is ("log in, set the session
    // cookie, redirect"): following it here would drop the cookie.
    bool setsCookie = std::any_of(resp->headers.begin(), resp->headers.end(), [](const auto& h) {
      return equalFoldASCII(h.first, "set-cookie");
    });
    if (redirect && !setsCookie) {
      auto next = resolveLocation(location, addr, curTarget);
      if (!next) return failure("php upstream unreachable");
      // Every server of the pool is the same upstream: a redirect to another one is followed
      // here on this one.
      if (next->scheme == "http" && (next->authority == addr || servesAs(next->authority))) {
        auto encoded = encodePart(next->path, false);
        if (!encoded) return failure("php upstream unreachable");
        if (redirects == maxRedirects) return failure("php upstream unreachable");
        if (st == 301 || st == 302 || st == 303) {
          if (curMethod != "HEAD") curMethod = "GET";
          withBody = false;
        }
        curTarget = *encoded;
        continue;
      }
    }

    if (resp->exceeded) return failure("response exceeds tunnel limit");
    serve::Answer r;
    r.Status = st;
    for (const auto& [name, value] : resp->headers) {
      std::string lower = asciiLower(name);
      if (skipAnswerHeader(lower)) continue;
      std::string key = canonicalHeaderName(name);
      auto [it, fresh] = r.Headers.try_emplace(key, value);
      if (!fresh) {
        it->second += lower == "set-cookie" ? "\n" : ", ";
        it->second += value;
      }
    }
    r.Body = std::move(resp->body);
    // The router's refusal is the one answer from PHP that is this program's policy; it is known
    // by its exact form.
    r.By = st == 403 && r.Body == "forbidden\n" ? serve::Origin::Refused : serve::Origin::PHP;
    return r;
  }
}

serve::Answer Handle(const std::shared_ptr<Runtime>& rt, const Context& ctx,
                     std::string_view method, std::string_view path, std::string_view query,
                     const serve::HeaderMap& headers, std::string_view body) {
  if (!rt) return failure("php upstream not running");
  return rt->Handle(ctx, method, path, query, headers, body);
}

}  // namespace wendlo::php
