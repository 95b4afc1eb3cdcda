// The configuration file's decoder: any document either fails with an error value or gives a
// record that, written out and read back, is the same record, with "<", ">" and "&" never written
// as themselves.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "config/config.hpp"
#include "util/json.hpp"

using namespace wendlo;

namespace {

bool same(const config::Config& a, const config::Config& b) {
  const auto &p = a.project, &q = b.project;
  return a.Server == b.Server && a.DeviceToken == b.DeviceToken &&
         a.DashboardPort == b.DashboardPort && a.PHPBin == b.PHPBin && a.Paired == b.Paired &&
         p.Slug == q.Slug && p.RootPath == q.RootPath && p.CacheMode == q.CacheMode &&
         p.WatchChanges == q.WatchChanges && p.ServeOffline == q.ServeOffline &&
         p.SensitiveScan == q.SensitiveScan && p.PHPEnabled == q.PHPEnabled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return 0;
  config::Config c = config::Defaults();
  if (!config::fromJSON(*doc, c)) return 0;
  // The token is written protected (a key file on disk); the rest is what this target is about.
  c.DeviceToken.clear();

  auto out = config::encode(c, (fuzz::scratchDir() / "config.json").string());
  FUZZ_CHECK(out.has_value(), "encode failed: %s", out.error().message().c_str());
  FUZZ_CHECK(out->find_first_of("<>&") == std::string::npos, "unescaped <, > or &");

  auto again = json::parse(*out);
  FUZZ_CHECK(again.has_value(), "own output does not parse");
  config::Config back = config::Defaults();
  auto r = config::fromJSON(*again, back);
  FUZZ_CHECK(r.has_value(), "own output does not decode: %s", r.error().message().c_str());
  FUZZ_CHECK(same(c, back), "record changed in a round trip");
  return 0;
}
