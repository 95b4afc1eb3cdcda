// Release signatures: the system's ECDSA P-256 check with its strict reading of keys and
// signatures, and the verdict on a manifest's signature file.
#include <gtest/gtest.h>

#include "platform/crypto/signature.hpp"
#include "platform/system/env.hpp"
#include "update/signing.hpp"
#include "update/update.hpp"
#include "util/base64.hpp"

namespace wendlo::update {
namespace {

using platform::verifyP256;
using test::SigningKey;

// Made once with `openssl genpkey`/`openssl dgst -sha256 -sign`, so that every system's check is
// held against what the release pipeline writes.
constexpr std::string_view kOpenSSLKey = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE/xGwzyx6h7cDxrTMOjGlvQ+WiTe5
hAN6oBNIosRaedKk1inxepFdpFUmD4GxBKSIKLY2dX1UIKlI878b3Tth0g==
-----END PUBLIC KEY-----
)";
constexpr std::string_view kOpenSSLData = R"({"version":"0.9.8"})";
constexpr std::string_view kOpenSSLSig =
    "MEUCIQCT/7POXpePXycOZ8f84v6BRI8y8+v/"
    "z8kWpg2tJ0WXcAIgeAku+FWB0xA8Iz7jMaw8Bj9uUDNq9SRXPNJi+V3bUC0=";

// What a check said, in words a failed expectation shows.
std::string verdict(const Result<bool>& r) {
  return !r ? "error: " + r.error().message() : *r ? "valid" : "not valid";
}

std::string der(std::string_view b64) {
  return base64::decode(b64).value();
}

// The signature with its two numbers given as DER INTEGER contents (sign byte included).
std::string sigOf(const std::string& r, const std::string& s) {
  std::string body = std::string{'\x02', static_cast<char>(r.size())} + r +
                     std::string{'\x02', static_cast<char>(s.size())} + s;
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

TEST(Signatures, OpenSSLSignatureChecksOnEverySystem) {
  const std::string sig = der(kOpenSSLSig);
  EXPECT_EQ(verdict(verifyP256(kOpenSSLKey, kOpenSSLData, sig)), "valid");
  EXPECT_EQ(verdict(verifyP256(kOpenSSLKey, R"({"version":"0.9.9"})", sig)), "not valid");

  // r has a sign byte in front (33 bytes), s does not: both come out as 32 bytes.
  auto rs = platform::parseP256Signature(sig);
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->size(), 64u);
  EXPECT_EQ(static_cast<unsigned char>((*rs)[0]), 0x93);
  EXPECT_EQ(static_cast<unsigned char>((*rs)[32]), 0x78);
}

TEST(Signatures, OnlyTheStrictEncodingOfAGoodSignatureHolds) {
  SigningKey a, b;
  const std::string data = "the manifest's bytes";
  const std::string good = a.sign(data);
  EXPECT_EQ(verdict(verifyP256(a.publicPEM(), data, good)), "valid");
  EXPECT_EQ(verdict(verifyP256(b.publicPEM(), data, good)), "not valid");
  EXPECT_EQ(verdict(verifyP256(a.publicPEM(), data + " ", good)), "not valid");

  auto rs = platform::parseP256Signature(good);
  ASSERT_TRUE(rs);
  ASSERT_EQ(test::derSignature(*rs), good);
  // The numbers as DER INTEGER contents, to build the ill-formed ones from.
  const std::string r = test::derInteger(rs->substr(0, 32)).substr(2),
                    s = test::derInteger(rs->substr(32)).substr(2);
  // The order of the curve: a number that large is never a valid part of a signature.
  const std::string n = std::string(1, '\0') + der("/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE=");
  std::string longForm = good;
  longForm.insert(1, 1, '\x81');

  struct {
    const char* name;
    std::string sig;
  } bad[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a byte after it", good + '\0'},
      {"a long-form length", longForm},
      {"a zero in front of r", sigOf(std::string(1, '\0') + r, s)},
      {"r negative", sigOf(std::string(1, '\x80') + r.substr(r[0] == 0 ? 1 : 0), s)},
      {"r zero", sigOf(std::string(1, '\0'), s)},
      {"r of 33 bytes", sigOf(std::string(1, '\x01') + std::string(32, '\0'), s)},
      {"s the curve's order", sigOf(r, n)},
      {"r and s swapped", sigOf(s, r)},
      {"not a sequence", std::string(1, '\x31') + good.substr(1)},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(verifyP256(a.publicPEM(), data, c.sig)), "not valid");
  }
}

TEST(Signatures, KeysThatCannotBeUsed) {
  std::string spki = der(
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE/xGwzyx6h7cDxrTMOjGlvQ+WiTe5hAN6oBNIosRaedKk1inxepFdpFUm"
      "D4GxBKSIKLY2dX1UIKlI878b3Tth0g==");
  spki.back() ^= 1;
  auto pem = [](std::string_view body) {
    return "-----BEGIN PUBLIC KEY-----\n" + std::string(body) + "\n-----END PUBLIC KEY-----\n";
  };
  struct {
    const char* name;
    std::string pem;
    const char* err;  // start of the error
  } keys[] = {
      {"nothing", "", "not a PEM public key"},
      {"a private key",
       "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END "
       "PRIVATE KEY-----\n",
       "not a PEM public key"},
      {"bad base64", pem("MFkw*EwYH"), "public key: bad base64"},
      {"a compressed point",
       pem("MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgAC/xGwzyx6h7cDxrTMOjGlvQ+WiTe5hAN6oBNIosRaedI="),
       "not a P-256 public key"},
      {"a P-384 key",
       pem("MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEub+TPLWFKAZzPZIWFmBbGUQYQxnZCaTSvlm+FWjTR+"
           "0mjsto0LZqbAz9"
           "3Mv+XY5BnGdhepU/FXPvqyOYMQRaw8o41QzAMiiRZQS0QQqJT1MAro0XRcXr5oyGr2KDqvDm"),
       "not a P-256 public key"},
      {"an Ed25519 key", pem("MCowBQYDK2VwAyEASFPXRLzq8HiF9RdU9NFB1mcyxVTOhKiU5CPiahhPoLg="),
       "not a P-256 public key"},
  };
  for (auto& c : keys) {
    SCOPED_TRACE(c.name);
    auto r = verifyP256(c.pem, kOpenSSLData, der(kOpenSSLSig));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << r.error().message();
  }
  // A point off the curve: OpenSSL refuses the key; Wine's provider takes it, and then nothing
  // verifies with it.
  auto offCurve = verifyP256(pem(base64::encode(spki)), kOpenSSLData, der(kOpenSSLSig));
  EXPECT_NE(verdict(offCurve), "valid");
  if (platform::osName() != "windows") {
    EXPECT_EQ(verdict(offCurve), "error: not a P-256 public key: point not on the curve");
  }
}

TEST(Signatures, ManifestVerdicts) {
  SigningKey a, b, other;
  const std::string manifest = R"({"version":"0.9.8","files":{}})";
  std::string changed = manifest;
  changed[16] = '9';  // 0.9.9
  const std::vector<std::string> both = {a.publicPEM(), b.publicPEM()};
  const std::string invalid = "update: manifest signature invalid";
  const std::string missing = "update: manifest signature missing";
  struct {
    const char* name;
    std::vector<std::string> keys;
    std::string manifest, sigFile;
    std::string err;  // empty: accepted
  } cases[] = {
      {"the first key", both, manifest, a.sigFile(manifest), ""},
      {"the second key", both, manifest, b.sigFile(manifest), ""},
      {"a line ending of another system", both, manifest, base64::encode(a.sign(manifest)) + "\r\n",
       ""},
      {"a key the build does not hold", both, manifest, other.sigFile(manifest), invalid},
      {"the retired key of a build with one",
       {b.publicPEM()},
       manifest,
       a.sigFile(manifest),
       invalid},
      {"one byte of the manifest changed", both, changed, a.sigFile(manifest), invalid},
      {"the signature of another manifest", both, manifest, a.sigFile(changed), invalid},
      {"the bare DER form", both, manifest, a.sign(manifest), invalid},
      {"base64 split over lines", both, manifest,
       [&] {
         std::string f = a.sigFile(manifest);
         return f.insert(8, "\n");
       }(),
       invalid},
      {"garbage", both, manifest, std::string(1 << 20, 'A'), invalid},
      {"an empty file", both, manifest, "", missing},
      {"blank lines", both, manifest, " \r\n\n", missing},
      {"an unreadable key beside a good one",
       {"junk", a.publicPEM()},
       manifest,
       a.sigFile(manifest),
       ""},
      {"an unreadable key and no good signature",
       {"junk", a.publicPEM()},
       manifest,
       other.sigFile(manifest),
       "update: release key unusable: not a PEM public key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyManifest(c.keys, c.manifest, c.sigFile);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace wendlo::update
