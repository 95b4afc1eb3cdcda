// A release signing key made by the test itself: OpenSSL on Linux, the system's BCrypt provider
// under Windows (where the test cannot use OpenSSL), giving keys and signatures in the forms the
// release pipeline writes (a PEM public key, a DER signature).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/base64.hpp"

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>

#include "platform/crypto/sha256.hpp"
#else
#include <openssl/evp.h>
#include <openssl/pem.h>
#endif

namespace wendlo::test {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& publicPEM() const { return pem_; }
  // The DER signature of `data` over its SHA-256 digest.
  std::string sign(std::string_view data) const;
  // The signature file the release folder holds: the DER form in base64 on one line.
  std::string sigFile(std::string_view data) const { return base64::encode(sign(data)) + "\n"; }

 private:
  std::string pem_;
#ifdef _WIN32
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
#else
  EVP_PKEY* key_ = nullptr;
#endif
};

// The DER signature made of r and s (32 big-endian bytes each), in the one form DER allows.
inline std::string derInteger(std::string_view v) {
  while (v.size() > 1 && v[0] == 0) v.remove_prefix(1);
  std::string out = (static_cast<unsigned char>(v[0]) & 0x80) ? std::string(1, '\0') : "";
  out += v;
  return std::string{'\x02', static_cast<char>(out.size())} + out;
}
inline std::string derSignature(std::string_view rs) {
  std::string body = derInteger(rs.substr(0, 32)) + derInteger(rs.substr(32, 32));
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

#ifdef _WIN32

inline SigningKey::SigningKey() {
  EXPECT_GE(BCryptOpenAlgorithmProvider(&alg_, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0), 0);
  EXPECT_GE(BCryptGenerateKeyPair(alg_, &key_, 256, 0), 0);
  EXPECT_GE(BCryptFinalizeKeyPair(key_, 0), 0);
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  ULONG got = 0;
  EXPECT_GE(BCryptExportKey(key_, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof blob, &got, 0), 0);
  // The SubjectPublicKeyInfo of a P-256 key: algorithm, curve, then the uncompressed point.
  std::string spki(
      "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
      "\x03\x42\x00\x04",
      27);
  spki.append(reinterpret_cast<const char*>(blob) + sizeof(BCRYPT_ECCKEY_BLOB), 64);
  std::string b64 = base64::encode(spki);
  pem_ = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem_ += b64.substr(i, 64) + "\n";
  pem_ += "-----END PUBLIC KEY-----\n";
}

inline SigningKey::~SigningKey() {
  if (key_) BCryptDestroyKey(key_);
  if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
}

inline std::string SigningKey::sign(std::string_view data) const {
  std::string digest = platform::sha256(data).value();
  unsigned char rs[64];
  ULONG got = 0;
  EXPECT_GE(BCryptSignHash(key_, nullptr, reinterpret_cast<PUCHAR>(digest.data()),
                           static_cast<ULONG>(digest.size()), rs, sizeof rs, &got, 0),
            0);
  return derSignature(std::string_view(reinterpret_cast<char*>(rs), sizeof rs));
}

#else

inline SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
  EXPECT_NE(key_, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key_), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  pem_.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
}

inline SigningKey::~SigningKey() {
  EVP_PKEY_free(key_);
}

inline std::string SigningKey::sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t n = 0;
  std::string sig;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
      EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      sig.resize(n);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(md);
  EXPECT_FALSE(sig.empty()) << "OpenSSL could not sign";
  return sig;
}

#endif

}  // namespace wendlo::test
