// ECDSA P-256 signatures over SHA-256, the kind a release is signed with: OpenSSL on POSIX, the
// system's BCrypt provider on Windows.
//
// The key is a PEM "PUBLIC KEY" block (the SubjectPublicKeyInfo of a P-256 key with its point
// uncompressed, as `openssl pkey -pubout` writes it); the signature is DER-encoded (as `openssl
// dgst -sha256 -sign` writes it). Both are read here by the same strict code on every system before
// a backend sees them, so that one system never accepts bytes another refuses: there is exactly one
// encoding of each key and each signature that passes.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wendlo::platform {

// A P-256 public key read from its PEM form.
struct P256Key {
  std::string spki;   // the DER SubjectPublicKeyInfo (91 bytes)
  std::string point;  // X and Y, 32 bytes each, big-endian
};
// Errors (kind Decode): no PEM public-key block, bad base64 in it, or a key that is not a P-256
// one with an uncompressed point.
Result<P256Key> parseP256Key(std::string_view pem);

// The signature's two numbers r and s, each as 32 big-endian bytes (64 in all), from its DER
// form; nullopt unless it is exactly one strict DER sequence of two positive integers below 2^256
// in their shortest encoding.
std::optional<std::string> parseP256Signature(std::string_view der);

// Whether `sigDER` is a valid signature of `data` by `pem`'s key. A malformed signature is simply
// not valid; the error is for a key that cannot be used (see parseP256Key; also a point that is
// not on the curve) or a failure of the system's provider.
Result<bool> verifyP256(std::string_view pem, std::string_view data, std::string_view sigDER);

namespace detail {
// The backend: checks a signature whose key and encoding have already been read; `rs` is
// parseP256Signature's result for `sigDER`.
Result<bool> verifyP256Parsed(const P256Key& key, std::string_view data, std::string_view sigDER,
                              std::string_view rs);
}  // namespace detail

}  // namespace wendlo::platform
