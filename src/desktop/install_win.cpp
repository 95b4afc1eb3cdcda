// Start at login on Windows: one string value under the current user's Run key.
#include <windows.h>

#include "desktop/desktop.hpp"
#include "desktop/win_util.hpp"
#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"

namespace wendlo::desktop::install {
namespace {

// Keeps the login start as one named string in the current user's registry, which needs no
// administrator rights. installOS writes the command built by detail::runValue over any earlier
// one, Uninstall deletes it and Installed looks for it. The registry is their only shared state,
// and UniqueKey holds the key within each call.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"wendlod";

}  // namespace

std::string Info() {
  return "registry: HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\wendlod";
}

Result<> installOS(const std::string& exe, const std::string& config, const std::string& extra) {
  std::wstring data = win::widen(detail::runValue(exe, config, extra));
  platform::UniqueKey k;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               k.put(), nullptr);
  if (rc != ERROR_SUCCESS) {
    return fail(platform::osError("registry open", rc));
  }
  // The size is in bytes and includes the terminating null: 10 characters are stored as 22 bytes.
  rc = RegSetValueExW(k.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    return fail(platform::osError("registry set", rc));
  }
  return {};
}

Result<> Uninstall() {
  platform::UniqueKey k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, k.put()) != ERROR_SUCCESS) {
    return {};  // no key: nothing to remove
  }
  LSTATUS rc = RegDeleteValueW(k.get(), kValue);
  // A value that is already gone counts as removed, so a repeated uninstall succeeds.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return fail(platform::osError("registry delete", rc));
  }
  return {};
}

Result<bool> Migrate() {
  platform::UniqueKey k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, k.put()) !=
      ERROR_SUCCESS) {
    return false;  // no key: nothing registered
  }
  DWORD size = 0;
  if (RegGetValueW(k.get(), nullptr, kValue, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return false;
  }
  std::wstring buf(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(k.get(), nullptr, kValue, RRF_RT_REG_SZ, nullptr, buf.data(), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  auto current = detail::migrateRunValue(win::narrow(buf));
  if (!current) return false;
  std::wstring data = win::widen(*current);
  LSTATUS rc =
      RegSetValueExW(k.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return fail(platform::osError("registry set", rc));
  return true;
}

bool Installed() {
  platform::UniqueKey k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, k.put()) != ERROR_SUCCESS) {
    return false;
  }
  DWORD size = 0;
  // With no data buffer this only tests that the value exists as a string; one of another type
  // counts as not installed.
  return RegGetValueW(k.get(), nullptr, kValue, RRF_RT_REG_SZ, nullptr, nullptr, &size) ==
         ERROR_SUCCESS;
}

}  // namespace wendlo::desktop::install
