#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/crypto/signature.hpp"
#include "util/scope.hpp"

namespace wendlo::platform::detail {

Result<bool> verifyP256Parsed(const P256Key& key, std::string_view data, std::string_view sigDER,
                              std::string_view rs) {
  (void)rs;  // OpenSSL reads the DER form itself (as strictly as parseP256Signature did)
  // OpenSSL keeps its errors in a per-thread queue; this thread's other users must not find ours.
  ScopeExit clear([] { ERR_clear_error(); });
  const auto* p = reinterpret_cast<const unsigned char*>(key.spki.data());
  // Also checks that the point lies on the curve.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(key.spki.size())), EVP_PKEY_free);
  if (!pkey)
    return fail(Error("not a P-256 public key: point not on the curve", ErrorKind::Decode));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
    return fail(Error("signature check: cannot start"));
  }
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sigDER.data()),
                                  sigDER.size(),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // 0 is a wrong signature; below 0 one OpenSSL could not read, which parseP256Signature let
  // through only when its numbers are out of the curve's range: also just wrong.
  return ok == 1;
}

}  // namespace wendlo::platform::detail
