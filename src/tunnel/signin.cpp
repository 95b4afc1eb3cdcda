// The account sign-in calls: ask for a one-time code, exchange it for a device token.
#include "tunnel/tunnel.hpp"
#include "util/strings.hpp"

namespace wendlo::tunnel {
namespace {

// A tiny scanner over a document that has already parsed, used to hand a member back as the exact
// text the service sent (the parsed form would reorder object keys and change spacing).
struct RawScanner {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  }
  bool value() {
    if (i >= s.size()) return false;
    if (s[i] == '"') return string();
    if (s[i] == '{' || s[i] == '[') {
      int depth = 0;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
        if (depth == 0) return true;
      }
      return false;
    }
    size_t start = i;
    while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) {
      ++i;
    }
    return i > start;
  }
};

// The raw text of the last top-level member whose key is `key` in any letter case; empty when there
// is none or it is null.
std::string rawMember(std::string_view doc, std::string_view key) {
  RawScanner sc{doc};
  if (hasPrefix(doc, "\xEF\xBB\xBF")) sc.i = 3;
  sc.ws();
  if (sc.i >= doc.size() || doc[sc.i] != '{') return {};
  ++sc.i;
  std::string found;
  for (;;) {
    sc.ws();
    if (sc.i >= doc.size() || doc[sc.i] == '}') break;
    size_t k0 = sc.i;
    if (!sc.string()) return {};
    std::string name;
    if (auto kv = json::parse(doc.substr(k0, sc.i - k0)); kv && kv->is_string()) {
      name = kv->get<std::string>();
    }
    sc.ws();
    if (sc.i >= doc.size() || doc[sc.i] != ':') return {};
    ++sc.i;
    sc.ws();
    size_t v0 = sc.i;
    if (!sc.value()) return {};
    std::string_view raw = doc.substr(v0, sc.i - v0);
    if (equalFoldASCII(name, key) && raw != "null") found = json::sanitizeUTF8(raw);
    sc.ws();
    if (sc.i < doc.size() && doc[sc.i] == ',') ++sc.i;
  }
  return found;
}

// Passes calls through and keeps the last reply body, for the raw member above.
class BodyKeeper final : public platform::HttpClient {
 public:
  explicit BodyKeeper(platform::HttpClient& inner) : inner_(inner) {}
  Result<platform::HttpResponse> send(const Context& ctx, const platform::HttpRequest& req,
                                      std::size_t bodyLimit) override {
    auto r = inner_.send(ctx, req, bodyLimit);
    if (r) body = r->body;
    return r;
  }
  std::string body;

 private:
  platform::HttpClient& inner_;
};

}  // namespace

Result<> RequestOTP(const Context& ctx, const std::string& server, const std::string& email) {
  auto hc = platform::HttpClient::create({.timeout = kAPITimeout});
  json::Ordered body = json::Ordered::object();
  body["email"] = email;
  body["client"] = "wendlod";
  return doJSON(ctx, *hc, "POST", server + "/api/auth/otp", "", json::encode(body), nullptr);
}

Result<Verified> VerifyOTP(const Context& ctx, const std::string& server, const std::string& email,
                           const std::string& code, const std::string& label) {
  auto hc = platform::HttpClient::create({.timeout = kAPITimeout});
  json::Ordered body = json::Ordered::object();
  body["email"] = email;
  body["code"] = code;
  body["kind"] = "device";
  body["label"] = label;

  Verified v;
  Decoder reply(
      [&](const json::Value& doc) -> Result<> {
        if (doc.is_null()) return {};
        if (!doc.is_object()) return fail(json::typeError(doc, "", "object"));
        return json::get(doc, "token", v.token);
      },
      json::Shape::members({{"token", json::Shape::all()}}));
  BodyKeeper keeper(*hc);
  if (auto r =
          doJSON(ctx, keeper, "POST", server + "/api/auth/verify", "", json::encode(body), &reply);
      !r) {
    return fail(r.error());
  }
  if (v.token.empty()) return fail(Error("verify: empty token in response"));
  v.user = rawMember(keeper.body, "user");
  return v;
}

}  // namespace wendlo::tunnel
