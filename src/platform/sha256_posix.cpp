/*
 * Hashes a byte string in one OpenSSL call and returns the digest as 64 lowercase hex digits, or
 * an error if hashing fails.
 */
#include <openssl/evp.h>

#include "platform/sha256.hpp"

namespace wendlo::platform {

Result<std::string> sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    return fail(Error("sha256: digest failed"));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < n; ++i) {
    // High nibble first: byte 0x3a becomes "3a".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0xf]);
  }
  return out;
}

}  // namespace wendlo::platform
