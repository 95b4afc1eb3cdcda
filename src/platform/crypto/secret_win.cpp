/*
 * Hands secrets to the data-protection API and stores the result as prefixed base64. Windows
 * manages the keys, so the folder argument is ignored and no key file exists.
 */
#include <windows.h>

#include <wincrypt.h>

#include "platform/base/os_error.hpp"
#include "platform/crypto/secret.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {
namespace {

constexpr std::string_view kPrefix = "dpapi:";

}  // namespace

bool isProtectedSecret(std::string_view stored) {
  return hasPrefix(stored, kPrefix);
}

Result<std::string> protectSecret(std::string_view plain, const std::string&) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  // No extra entropy is passed, and unprotectSecret must match that: adding some on one side would
  // make stored values unreadable. The flag makes the call fail where it would otherwise prompt.
  if (!CryptProtectData(&in, L"wendlod device token", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(osError("protect", GetLastError()));
  }
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system allocated this buffer with LocalAlloc, so it is released here once copied.
  LocalFree(out.pbData);
  return std::string(kPrefix) + base64::encode(blob);
}

Result<std::string> unprotectSecret(std::string_view stored, const std::string&) {
  if (!isProtectedSecret(stored)) return fail(Error("unprotect: not a protected value"));
  auto blob = base64::decode(stored.substr(kPrefix.size()));
  if (!blob) return fail(Error("unprotect: damaged value"));
  DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return fail(osError("unprotect", GetLastError()));
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // Freeing does not clear memory, so the plaintext is wiped first; an ordinary memset before a
  // free could be optimised away.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace wendlo::platform
