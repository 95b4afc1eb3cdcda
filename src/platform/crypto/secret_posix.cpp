/*
 * Encrypts and decrypts secrets with AES-256-GCM under a key held in a file. Both directions get
 * the key from loadKey, but only protectSecret lets it create one. A protected value is the prefix
 * and then the base64 of nonce, ciphertext and tag in that order, so the two functions must agree
 * on the offsets. keyMutex keeps threads apart at the key file, and link settles a race between
 * processes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/fs/fs.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {
namespace {

constexpr std::string_view kPrefix = "aesgcm:";
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
constexpr const char* kKeyFile = ".wendlo-key";

std::mutex keyMutex;

// Reads the key file. One that others may read is narrowed to its owner first, as keys must be.
Result<std::string> readKey(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the regular-file test. Mode 0644 & 077
  // is 044 and gets narrowed; 0600 gives 0 and is left alone. If lstat itself fails, the read
  // below supplies the error that loadKey examines.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::chmod(path.c_str(), 0600) != 0) {
    return fail(osError(fmt::format("narrow the access of {}", path), errno));
  }
  auto key = readSmallFile(path);
  if (!key) return fail(key.error());
  // OpenSSL takes the key as a bare pointer and reads 32 bytes, so a shorter one must not get past
  // here.
  if (key->size() != kKeyLen) return fail(Error("secret key file is damaged: " + path));
  return std::move(*key);
}

// Reads the key, creating it when asked and missing. A new key is written in full to a file of its
// own and then linked into place, which fails when another process got there first: both then use
// the key that won, and no reader ever sees a half-written one.
Result<std::string> loadKey(const std::string& dir, bool create) {
  std::lock_guard lock(keyMutex);
  std::string path = (std::filesystem::path(dir.empty() ? "." : dir) / kKeyFile).string();
  auto existing = readKey(path);
  // Only a missing key leads on to creation. Any other failure is returned, since values protected
  // under the existing key could not be read with a new one.
  if (existing || !existing.error().is(ErrorKind::NotFound)) return existing;
  if (!create) return fail(Error("secret key file missing: " + path, ErrorKind::NotFound));
  std::error_code ec;
  // The result is not checked because a folder that is still missing makes the open below fail.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string key(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1) {
    return fail(Error("secret key: no random bytes"));
  }
  // The process id separates processes; threads of one process would share this name, and the lock
  // keeps them from meeting.
  const std::string tmp = fmt::format("{}.{}.new", path, ::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(osError(fmt::format("create {}", tmp), errno));
  bool ok = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size());
  // The call stands left of && so that it runs even after a failed write; the same goes for the
  // close, which must happen either way.
  ok = (::fsync(fd.get()) == 0) && ok;
  ok = (::close(fd.release()) == 0) && ok;  // a write can fail as late as the close
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(Error("write " + tmp + ": short write", ErrorKind::Io));
  }
  // Unlike rename, link does not replace an existing file, so a key already in use survives. errno
  // is saved next because unlink may change it.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return key;
  if (err == EEXIST) return readKey(path);
  return fail(osError(fmt::format("create {}", path), err));
}

// Frees the context on every return path; a failed allocation leaves null, which the callers test
// before use and the free function accepts.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool isProtectedSecret(std::string_view stored) {
  return hasPrefix(stored, kPrefix);
}

Result<std::string> protectSecret(std::string_view plain, const std::string& keyDir) {
  auto key = loadKey(keyDir, true);
  if (!key) return fail(key.error());
  // GCM ciphertext is as long as its plaintext: a 10-byte secret gives 12 + 10 + 16 = 38 bytes,
  // with the tag at offset 22.
  std::string blob(kNonceLen + plain.size() + kTagLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // A fresh nonce for each call, as GCM loses its protection when one repeats under the same key.
  if (RAND_bytes(out, kNonceLen) != 1) return fail(Error("protect: no random bytes"));
  CipherCtx cc;
  int len = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  if (!cc.c || EVP_EncryptInit_ex(cc.c, EVP_aes_256_gcm(), nullptr, k, out) != 1 ||
      EVP_EncryptUpdate(cc.c, out + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cc.c, out + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_GET_TAG, kTagLen, out + kNonceLen + plain.size()) !=
          1) {
    return fail(Error("protect: encryption failed"));
  }
  return std::string(kPrefix) + base64::encode(blob);
}

Result<std::string> unprotectSecret(std::string_view stored, const std::string& keyDir) {
  if (!isProtectedSecret(stored)) return fail(Error("unprotect: not a protected value"));
  auto blob = base64::decode(stored.substr(kPrefix.size()));
  // The lower bound of 28 bytes also keeps the subtraction for n from wrapping around.
  if (!blob || blob->size() < kNonceLen + kTagLen) return fail(Error("unprotect: damaged value"));
  auto key = loadKey(keyDir, false);
  if (!key) return fail(Error::wrap("unprotect", key.error()));
  size_t n = blob->size() - kNonceLen - kTagLen;
  auto* in = reinterpret_cast<unsigned char*>(blob->data());
  std::string plain(n, '\0');
  CipherCtx cc;
  int len = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  // The tag has to be set before the final step, which checks it. Until that succeeds the bytes in
  // plain are unverified, so they are returned only afterwards.
  if (!cc.c || EVP_DecryptInit_ex(cc.c, EVP_aes_256_gcm(), nullptr, k, in) != 1 ||
      EVP_DecryptUpdate(cc.c, reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceLen,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_SET_TAG, kTagLen, in + kNonceLen + n) != 1 ||
      EVP_DecryptFinal_ex(cc.c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return fail(Error("unprotect: the value was protected with another key"));
  }
  return plain;
}

}  // namespace wendlo::platform
