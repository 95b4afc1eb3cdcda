#include <windows.h>

#include <bcrypt.h>

#include <cstring>

#include "platform/crypto/sha256.hpp"
#include "platform/crypto/signature.hpp"

namespace wendlo::platform::detail {

namespace {

Error statusError(std::string_view what, NTSTATUS st) {
  return Error(fmt::format("{}: status {:#x}", what, static_cast<unsigned long>(st)));
}

}  // namespace

Result<bool> verifyP256Parsed(const P256Key& key, std::string_view data, std::string_view sigDER,
                              std::string_view rs) {
  (void)sigDER;  // BCrypt takes the two numbers side by side
  auto digest = sha256(data);
  if (!digest) return fail(digest.error());

  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (st < 0) return fail(statusError("signature check: open provider", st));
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB), '\0');
  const BCRYPT_ECCKEY_BLOB head{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &head, sizeof head);
  blob += key.point;
  BCRYPT_KEY_HANDLE k = nullptr;
  st = BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &k,
                           reinterpret_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()),
                           0);
  if (st < 0) {
    BCryptCloseAlgorithmProvider(alg, 0);
    // A point off the curve may be refused here (Wine takes it; then nothing verifies with it).
    return fail(
        Error(fmt::format("not a P-256 public key: status {:#x}", static_cast<unsigned long>(st)),
              ErrorKind::Decode));
  }
  st = BCryptVerifySignature(
      k, nullptr, reinterpret_cast<PUCHAR>(digest->data()), static_cast<ULONG>(digest->size()),
      reinterpret_cast<PUCHAR>(const_cast<char*>(rs.data())), static_cast<ULONG>(rs.size()), 0);
  BCryptDestroyKey(k);
  BCryptCloseAlgorithmProvider(alg, 0);
  // Anything but success is a signature that does not hold: a wrong one (STATUS_INVALID_SIGNATURE)
  // or numbers outside the curve's range.
  return st == 0;
}

}  // namespace wendlo::platform::detail
