/*
 * Runs a digest through BCrypt's steps: open the provider, create the hash, feed it, finish it.
 * The status st carries the first failure past the remaining steps to a shared cleanup; negative
 * values mean failure.
 */
#include <windows.h>

#include <bcrypt.h>

#include <limits>

#include "platform/crypto/sha256.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {

Result<std::string> sha256(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (st < 0)
    return fail(
        Error(fmt::format("sha256: open provider: status {:#x}", static_cast<unsigned long>(st))));
  BCRYPT_HASH_HANDLE h = nullptr;
  st = BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0);
  // BCryptHashData takes at most 4 GiB - 1 per call.
  constexpr std::size_t kChunk = std::numeric_limits<ULONG>::max();
  // 5 GiB of data goes in as 4294967295 bytes and then 1073741825. Empty data skips the loop and
  // still gets its digest.
  for (std::size_t off = 0; st >= 0 && off < data.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, data.size() - off);
    st = BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)),
                        static_cast<ULONG>(n), 0);
  }
  unsigned char md[32];
  if (st >= 0) st = BCryptFinishHash(h, md, sizeof md, 0);
  // The handle stays null when creation failed; the hash goes before the provider it belongs to.
  if (h) BCryptDestroyHash(h);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (st < 0)
    return fail(Error(fmt::format("sha256: status {:#x}", static_cast<unsigned long>(st))));
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

Result<std::string> sha256Hex(std::string_view data) {
  auto md = sha256(data);
  if (!md) return fail(md.error());
  return hexEncode(*md);
}

}  // namespace wendlo::platform
