/*
 * Computes the digest in one OpenSSL call; the hexadecimal form is built on the raw one.
 */
#include <openssl/evp.h>

#include "platform/crypto/sha256.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {

Result<std::string> sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    return fail(Error("sha256: digest failed"));
  }
  // The buffer has room for OpenSSL's largest digest, so the length comes from n.
  return std::string(reinterpret_cast<const char*>(md), n);
}

Result<std::string> sha256Hex(std::string_view data) {
  auto md = sha256(data);
  if (!md) return fail(md.error());
  return hexEncode(*md);
}

}  // namespace wendlo::platform
