// The one road to the hosting service, and the project calls built on it.
#include <algorithm>

#include "platform/system/memory.hpp"
#include "tunnel/tunnel.hpp"
#include "util/strings.hpp"

namespace wendlo::tunnel {

// Requests are built, sent and judged in separate steps, so a caller can enter at the one it
// needs. doJSON runs them all: jsonRequest sets the headers, doRequest sends, and readReply turns
// the outcome into an error or a decoded record. The Client's project calls get there through do_,
// which adds the base URL and device token, while RegisterProjectToken brings its own server,
// token and HTTP client.
Error HTTPError(int status, const std::string& body) {
  std::string trimmed(trimSpace(body));
  // The cut counts bytes and may split a UTF-8 sequence; the whole text stays in detail().
  std::string shown = trimmed.size() > 200 ? trimmed.substr(0, 200) + "..." : trimmed;
  // A trimmed body of 200 bytes is shown whole, one of 201 as 200 bytes plus the dots. shown is a
  // copy, so trimmed can be moved away here.
  return Error(fmt::format("server returned {}: {}", status, shown), ErrorKind::HttpStatus, status)
      .withDetail(std::move(trimmed));
}

platform::HttpRequest jsonRequest(std::string_view method, std::string url, std::string_view token,
                                  bool withBody) {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  if (withBody) req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  if (!token.empty()) req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  return req;
}

Result<> doJSON(const Context& ctx, platform::HttpClient& hc, std::string_view method,
                const std::string& url, std::string_view token,
                std::optional<std::string_view> payload, const Decoder* out) {
  // Presence decides, not length: an empty payload still gets a Content-Type.
  platform::HttpRequest req = jsonRequest(method, url, token, payload.has_value());
  req.body = payload;
  return doRequest(ctx, hc, req, out);
}

Result<> doRequest(const Context& ctx, platform::HttpClient& hc, const platform::HttpRequest& req,
                   const Decoder* out) {
  return readReply(hc.send(ctx, req, kMaxReplyBytes), req.url, out);
}

Result<> readReply(Result<platform::HttpResponse> resp, const std::string& url,
                   const Decoder* out) {
  // A failed send keeps its own error; only a reply that arrived can become an HttpStatus one.
  if (!resp) return fail(resp.error());
  // A reply longer than the limit is cut there; decoding then fails on its own if a record is
  // asked.
  if (resp->status < 200 || resp->status > 299) {
    return fail(HTTPError(resp->status, resp->body));
  }
  // An empty 2xx body counts as success even with a decoder, which then never runs: the caller's
  // record keeps the values it had.
  if (!out || resp->body.empty()) return {};
  auto decodeError = [&](const Error& e) { return Error::wrap(fmt::format("decode {}", url), e); };
  const bool large = resp->body.size() >= kReleaseAfterBytes;
  // The lambda brings success and failure alike to the release below, and its parsed tree is
  // destroyed on return, before the memory is handed back.
  Result<> done = [&]() -> Result<> {
    if (out->direct && out->direct(resp->body)) return {};
    auto v = json::parse(resp->body, out->shape);
    if (!v) return fail(decodeError(v.error()));
    if (auto r = (*out)(*v); !r) return fail(decodeError(r.error()));
    return {};
  }();
  // A large reply leaves many small blocks free; hand them back instead of keeping the peak.
  if (large) {
    // Swapping with a temporary frees the buffer; clear() may keep its capacity.
    std::string().swap(resp->body);
    platform::releaseFreeMemory();
  }
  return done;
}

Result<> RegisterProjectToken(const Context& ctx, const std::string& server,
                              const std::string& token, const ProjectPayload& p) {
  auto hc = platform::HttpClient::create({.timeout = kAPITimeout});
  std::string body = json::encode(toJSON(p));
  return doJSON(ctx, *hc, "POST", server + "/api/projects", token, body, nullptr);
}

Result<> Client::do_(const Context& ctx, platform::HttpClient& hc, std::string_view method,
                     std::string_view path, std::optional<std::string_view> payload,
                     const Decoder* out) {
  std::string_view base = opts_.Server;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + std::string(path);
  return doJSON(ctx, hc, method, url, opts_.DeviceToken, payload, out);
}

Result<> Client::RegisterProject(const Context& ctx, const ProjectPayload& p) {
  // The payload is passed on as a view, so this local must hold the text until the call returns.
  std::string body = json::encode(toJSON(p));
  return do_(ctx, *api_, "POST", "/api/projects", body, nullptr);
}

Result<> Client::UpdateProject(const Context& ctx, const json::Ordered& patch) {
  std::string body = json::encode(patch);
  return do_(ctx, *api_, "PATCH", "/api/projects/" + opts_.ProjectSlug, body, nullptr);
}

Result<> Client::Invalidate(const Context& ctx, const std::vector<std::string>* paths) {
  json::Ordered o = json::Ordered::object();
  // A pointer to an empty list sends [], not null.
  o["paths"] = paths ? json::Ordered(*paths) : json::Ordered(nullptr);
  o["slug"] = opts_.ProjectSlug;
  std::string body = json::encode(o);
  return do_(ctx, *api_, "POST", "/api/tunnel/invalidate", body, nullptr);
}

}  // namespace wendlo::tunnel
