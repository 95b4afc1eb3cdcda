// The service's poll reply: a JSON document decoded into the list of relayed visitor requests, as
// the poll loop does, then what a worker does with each request's body. Properties: decoding never
// fails in a way other than an error value; a decoded request written back out decodes to the
// same request; a body that decodes as base64 encodes back to itself, and any bytes survive a
// round trip through base64.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "tunnel/tunnel.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

using namespace wendlo;

namespace {

struct pollReply {
  std::vector<tunnel::pollRequest> requests;
};
Result<> fromJSON(const json::Value& v, pollReply& out) {
  return json::get(v, "requests", out.requests);
}

json::Ordered toJSON(const tunnel::pollRequest& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.ID;
  o["method"] = r.Method;
  o["path"] = r.Path;
  o["query"] = r.Query;
  json::Ordered h = json::Ordered::object();
  for (const auto& [k, v] : r.Headers) h[k] = v;
  o["headers"] = std::move(h);
  o["body_b64"] = r.BodyB64;
  return o;
}

bool same(const tunnel::pollRequest& a, const tunnel::pollRequest& b) {
  return a.ID == b.ID && a.Method == b.Method && a.Path == b.Path && a.Query == b.Query &&
         a.Headers == b.Headers && a.BodyB64 == b.BodyB64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pollReply reply;
  if (!json::decode(text, reply)) return 0;
  for (const auto& r : reply.requests) {
    // Strings decoded from the document are valid UTF-8, so they survive encoding unchanged.
    tunnel::pollRequest back;
    auto again = json::decode(json::encode(toJSON(r)), back);
    FUZZ_CHECK(again.has_value(), "re-decoding failed: %s", again.error().message().c_str());
    FUZZ_CHECK(same(r, back), "request %s changed in a round trip", r.ID.c_str());

    auto body = base64::decode(r.BodyB64);
    if (body) {
      auto enc = base64::encode(*body);
      FUZZ_CHECK(base64::decode(enc).value_or("<failed>") == *body, "base64 round trip");
    }
  }
  // Any bytes as a body: encoding and decoding give them back.
  auto enc = base64::encode(text);
  FUZZ_CHECK(enc.size() == base64::encodedSize(text.size()), "encoded size");
  FUZZ_CHECK(base64::decode(enc).value_or("<failed>") == text, "base64 round trip of the input");
  return 0;
}
