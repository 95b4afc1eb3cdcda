// The account sign-in calls: ask for a one-time code, exchange it for a device token.
#include "tunnel/tunnel.hpp"
#include "util/json_raw.hpp"

namespace wendlo::tunnel {
namespace {

// Passes calls through and keeps the last reply body, for a member handed on as it was sent.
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
  if (auto user = json::rawMember(keeper.body, "user"); user && *user != "null") {
    v.user = json::sanitizeUTF8(*user);
  }
  return v;
}

}  // namespace wendlo::tunnel
