// The manifest's signature check: a signature file and a manifest (the input, split at its first
// NUL byte) are judged against a fixed key with one of the check's own verdicts and nothing else;
// and the strict DER reading (of the whole input, and of the signature file's decoded base64)
// accepts a signature only in its one canonical encoding.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/crypto/signature.hpp"
#include "update/update.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

using namespace wendlo;

namespace {

// The key of the seed corpus's good signature.
const std::vector<std::string> kKeys = {R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE/xGwzyx6h7cDxrTMOjGlvQ+WiTe5
hAN6oBNIosRaedKk1inxepFdpFUmD4GxBKSIKLY2dX1UIKlI878b3Tth0g==
-----END PUBLIC KEY-----
)"};

// The DER form of two 32-byte numbers, written the one way DER allows.
std::string encode(std::string_view rs) {
  std::string body;
  for (std::string_view v : {rs.substr(0, 32), rs.substr(32)}) {
    while (v.size() > 1 && v[0] == 0) v.remove_prefix(1);
    std::string n = (static_cast<unsigned char>(v[0]) & 0x80) ? std::string(1, '\0') : "";
    n += v;
    body += std::string{'\x02', static_cast<char>(n.size())} + n;
  }
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

void checkDER(std::string_view der) {
  auto rs = platform::parseP256Signature(der);
  if (!rs) return;
  FUZZ_CHECK(rs->size() == 64, "%zu bytes of numbers", rs->size());
  FUZZ_CHECK(encode(*rs) == der, "a signature of %zu bytes accepted in a non-canonical form",
             der.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string_view sig = in.substr(0, nul);
  const std::string_view manifest = nul == std::string_view::npos ? "" : in.substr(nul + 1);

  auto r = update::verifyManifest(kKeys, manifest, sig);
  if (!r) {
    const std::string& m = r.error().message();
    FUZZ_CHECK(
        m == "update: manifest signature invalid" || m == "update: manifest signature missing",
        "unexpected verdict %s", m.c_str());
  }
  checkDER(in);  // the whole input as a DER signature, NUL bytes and all
  if (auto der = base64::decode(trimSpace(sig))) checkDER(*der);
  return 0;
}
