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

// Hop-by-hop headers: never copied, in either direction (nor is Content-Length).
constexpr std::array<std::string_view, 6> skipReqHeaders = {
    "connection", "keep-alive", "transfer-encoding", "upgrade", "te", "trailer",
};

// The proxy's own failures: no server to ask, no usable answer from it.
serve::Answer failure(std::string_view msg) {
  return serve::textAnswer(502, msg, serve::Responder::Error);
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

// Request headers that claim to say where the request came from or which address it was sent to.
// Only the proxy says that to PHP: the visitor's own are never passed on, nor are headers of this
// program's own ("X-Wendlo-...").
bool forwardingHeader(std::string_view lower) {
  return lower == "forwarded" || lower == "x-real-ip" || hasPrefix(lower, "x-forwarded-") ||
         hasPrefix(lower, "x-wendlo-");
}

bool loopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// "host" and "port" of an authority ("[::1]:80" keeps its brackets); the port is empty when there
// is none.
std::pair<std::string_view, std::string_view> splitAuthority(std::string_view a) {
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(']', colon) != std::string_view::npos) {
    return {a, {}};
  }
  return {a.substr(0, colon), a.substr(colon + 1)};
}

// Characters that end an authority inside a header value.
bool authorityEnd(char c) {
  return std::string_view("/?#\\ \t,;\"'<>").find(c) != std::string_view::npos;
}

// `text` with every URL that names one of the upstream's private addresses ("http://127.0.0.1:
// <port>", also as "localhost" and scheme-relative) turned into the public origin and prefix, or
// into the bare path when no public view is known.
template <class IsUpstream>
std::string publicText(std::string_view text, const PublicView& view, const IsUpstream& upstream) {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find("//"); at != std::string_view::npos; at = text.find("//", at + 2)) {
    size_t end = at + 2;
    while (end < text.size() && !authorityEnd(text[end])) ++end;
    std::string authority = asciiLower(text.substr(at + 2, end - at - 2));
    auto [host, port] = splitAuthority(authority);
    if (port.empty() || !loopbackHost(host) || !upstream(port)) continue;
    // The scheme before "//", if there is one ("http:", "https:").
    size_t from = at;
    for (std::string_view scheme : {"http:", "https:"}) {
      if (at >= scheme.size() &&
          equalFoldASCII(text.substr(at - scheme.size(), scheme.size()), scheme)) {
        from = at - scheme.size();
      }
    }
    from = std::max(from, done);
    out.append(text.substr(done, from - done));
    if (!view.empty()) {
      if (from != at) out += view.scheme + ":";
      out += "//" + view.host + view.prefix;
    } else if (end == text.size() || text[end] != '/') {
      // No public address known: the path alone, which the browser takes on its own host.
      out += '/';
    }
    done = end;
    at = end - 2;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

// The cookie without a "Domain" attribute that names a loopback host: set for that host, it would
// never come back from the public one, while a cookie without a domain belongs to the host that
// set it, which to the visitor is the public one.
std::string publicCookie(std::string_view cookie) {
  std::string out;
  bool first = true;
  for (std::string_view part : split(cookie, ';')) {
    if (!first) {
      std::string_view attr = trimSpace(part);
      size_t eq = attr.find('=');
      if (eq != std::string_view::npos && equalFoldASCII(trimSpace(attr.substr(0, eq)), "domain")) {
        std::string domain = asciiLower(trimSpace(attr.substr(eq + 1)));
        if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
        if (loopbackHost(splitAuthority(domain).first)) continue;
      }
      out += ';';
    }
    out.append(part);
    first = false;
  }
  return out;
}

}  // namespace

PublicView publicView(std::string_view server, std::string_view slug) {
  size_t sep = server.find("://");
  if (sep == std::string_view::npos) return {};
  PublicView v;
  v.scheme = asciiLower(server.substr(0, sep));
  if (v.scheme != "http" && v.scheme != "https") return {};
  std::string_view rest = server.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host = asciiLower(authority);
  auto [name, port] = splitAuthority(host);
  if (name.empty()) return {};
  // Browsers name the host without the scheme's own port, and applications compare with that.
  if (port.empty() || (v.scheme == "http" && port == "80") ||
      (v.scheme == "https" && port == "443")) {
    host = std::string(name);
  }
  std::string_view base = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  base = base.substr(0, base.find_first_of("?#"));
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto prefix = encodePart(std::string(base) + (slug.empty() ? "" : "/" + std::string(slug)), true);
  if (!prefix) return {};
  v.host = std::move(host);
  v.prefix = std::move(*prefix);
  return v;
}

serve::Answer Runtime::Handle(const Context& ctx, std::string_view method, std::string_view path,
                              std::string_view query, const serve::HeaderMap& headers,
                              std::string_view body, const PublicView& view) const {
  auto [member, server] = pick();
  if (!member) return failure("php upstream not running");
  // The request counts as in flight on its server until its answer is in.
  ScopeExit done([&inFlight = member->inFlight] { inFlight.fetch_sub(1); });
  const std::string& addr = server->addr;
  auto target = requestTarget(path, query);
  if (!isHTTPToken(method) || !target)
    return serve::textAnswer(400, "bad request", serve::Responder::PHP);

  // One value per canonical name; the upstream's own address goes in "Host".
  std::map<std::string, std::string> sendHeaders;
  for (const auto& [name, value] : headers) {
    // PHP's server reads "_" in a name as "-" ("X_Forwarded_Host" is HTTP_X_FORWARDED_HOST too),
    // so names are judged in that form.
    std::string lower = asciiLower(name);
    std::replace(lower.begin(), lower.end(), '_', '-');
    // The readiness probe ("X-Wendlo-Probe") is ours alone, as are the forwarding headers.
    if (skipHeader(lower) || lower == "host" || forwardingHeader(lower)) continue;
    sendHeaders[canonicalHeaderName(name)] = value;
  }
  // Where the visitor sent the request: the router shows PHP this address instead of ours. The
  // prefix goes in a header of our own, which the router takes away: it shows the paths with the
  // prefix already, and an application that reads "X-Forwarded-Prefix" would add it once more.
  if (!view.empty()) {
    sendHeaders["X-Forwarded-Host"] = view.host;
    sendHeaders["X-Forwarded-Proto"] = view.scheme;
    if (!view.prefix.empty()) sendHeaders["X-Wendlo-Prefix"] = view.prefix;
  }
  // PHP's server announces no length for HEAD (it sends no body and closes the connection), so a
  // HEAD is asked as GET, shown to the script as HEAD by the router, and answered with the length
  // of the body the GET would have carried.
  const bool head = method == "HEAD";
  if (head) sendHeaders["X-Wendlo-Method"] = "HEAD";
  platform::HeaderList hdrs(sendHeaders.begin(), sendHeaders.end());

  platform::HttpRequest req;
  req.method = head ? "GET" : std::string(method);
  req.url = "http://" + addr + *target;
  req.headers = std::move(hdrs);
  if (!body.empty()) req.body = body;
  // Redirects go back to the visitor as PHP sent them: the browser must see the page under its
  // own URL, or its relative links lead elsewhere.
  auto resp = hc_->send(ctx, req, maxResponseBytes);
  if (!resp) return failure("php upstream unreachable");
  if (resp->exceeded) return failure("response exceeds tunnel limit");

  auto upstream = [&](std::string_view port) {
    std::string a = "127.0.0.1:" + std::string(port);
    return a == addr || servesAs(a);
  };
  serve::Answer r;
  r.Status = resp->status;
  for (const auto& [name, value] : resp->headers) {
    std::string lower = asciiLower(name);
    if (skipAnswerHeader(lower)) continue;
    const bool cookie = lower == "set-cookie";
    std::string v = cookie ? publicCookie(value) : std::string(value);
    v = publicText(v, view, upstream);
    auto [it, fresh] = r.Headers.try_emplace(canonicalHeaderName(name), v);
    if (!fresh) {
      it->second += cookie ? "\n" : ", ";
      it->second += v;
    }
  }
  r.Body = std::move(resp->body);
  // The router's refusal is the one answer from PHP that is this program's policy; it is known
  // by its exact form.
  r.By = r.Status == 403 && r.Body == "forbidden\n" ? serve::Responder::Refused
                                                    : serve::Responder::PHP;
  if (head) {
    if (r.Status >= 200 && r.Status != 204 && r.Status != 304) {
      r.Headers["Content-Length"] = std::to_string(r.Body.size());
    }
    r.Body.clear();
  }
  return r;
}

serve::Answer Handle(const std::shared_ptr<Runtime>& rt, const Context& ctx,
                     std::string_view method, std::string_view path, std::string_view query,
                     const serve::HeaderMap& headers, std::string_view body,
                     const PublicView& view) {
  if (!rt) return failure("php upstream not running");
  return rt->Handle(ctx, method, path, query, headers, body, view);
}

}  // namespace wendlo::php
