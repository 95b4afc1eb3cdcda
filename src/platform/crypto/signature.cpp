#include "platform/crypto/signature.hpp"

#include "util/base64.hpp"

namespace wendlo::platform {

namespace {

// A P-256 SubjectPublicKeyInfo up to its point: SEQUENCE { SEQUENCE { OID ecPublicKey, OID
// prime256v1 }, BIT STRING { 0 unused bits, 0x04 (uncompressed) ... } }. DER leaves this key
// exactly one encoding, so comparing bytes is the whole parse.
constexpr std::string_view kP256Prefix(
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
    "\x03\x42\x00\x04",
    27);

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";

// Reads one DER INTEGER of a signature at `in`'s front into 32 big-endian bytes appended to
// `out`, and drops it from `in`.
bool readScalar(std::string_view& in, std::string& out) {
  if (in.size() < 2 || in[0] != 0x02) return false;
  const auto len = static_cast<unsigned char>(in[1]);
  // A short length (below 128) is the only DER form for these sizes; 33 bytes is a 256-bit value
  // with the zero that keeps it positive.
  if (len < 1 || len > 33 || in.size() < 2u + len) return false;
  std::string_view v = in.substr(2, len);
  in.remove_prefix(2u + len);
  if (static_cast<unsigned char>(v[0]) & 0x80) return false;  // negative
  if (v.size() > 1 && v[0] == 0) {
    // A leading zero is allowed only where the next byte would read as negative without it.
    if (!(static_cast<unsigned char>(v[1]) & 0x80)) return false;
    v.remove_prefix(1);
  }
  if (v.size() > 32) return false;
  if (v.find_first_not_of('\0') == std::string_view::npos) return false;  // zero
  out.append(32 - v.size(), '\0');
  out.append(v);
  return true;
}

}  // namespace

Result<P256Key> parseP256Key(std::string_view pem) {
  const auto begin = pem.find(kBegin);
  const auto end = begin == std::string_view::npos ? begin : pem.find(kEnd, begin);
  if (end == std::string_view::npos) {
    return fail(Error("not a PEM public key", ErrorKind::Decode));
  }
  std::string body;
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  }
  auto der = base64::decode(body);
  if (!der) return fail(Error("public key: bad base64", ErrorKind::Decode));
  if (der->size() != kP256Prefix.size() + 64 || !der->starts_with(kP256Prefix)) {
    return fail(Error("not a P-256 public key", ErrorKind::Decode));
  }
  P256Key key;
  key.point = der->substr(kP256Prefix.size());
  key.spki = std::move(*der);
  return key;
}

std::optional<std::string> parseP256Signature(std::string_view der) {
  // SEQUENCE of two INTEGERs of at most 35 bytes each: always a short length.
  if (der.size() < 2 || der[0] != 0x30 || static_cast<unsigned char>(der[1]) != der.size() - 2) {
    return std::nullopt;
  }
  std::string_view in = der.substr(2);
  std::string rs;
  if (!readScalar(in, rs) || !readScalar(in, rs) || !in.empty()) return std::nullopt;
  return rs;
}

Result<bool> verifyP256(std::string_view pem, std::string_view data, std::string_view sigDER) {
  auto key = parseP256Key(pem);
  if (!key) return fail(key.error());
  auto rs = parseP256Signature(sigDER);
  if (!rs) return false;
  return detail::verifyP256Parsed(*key, data, sigDER, *rs);
}

}  // namespace wendlo::platform
