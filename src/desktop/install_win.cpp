// Start at login on Windows: one string value under the current user's Run key.
#include <windows.h>

#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/win_util.hpp"
#include "platform/os_error.hpp"

namespace wendlo::desktop::install {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"wendlod";

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

}  // namespace

std::string Info() {
  return "registry: HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\wendlod";
}

Result<> installOS(const std::string& exe, const std::string& config, const std::string& extra) {
  std::wstring data = win::widen(detail::runValue(exe, config, extra));
  Key k;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               &k.h, nullptr);
  if (rc != ERROR_SUCCESS) {
    return fail(platform::osError("registry open", rc));
  }
  rc = RegSetValueExW(k.h, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    return fail(platform::osError("registry set", rc));
  }
  return {};
}

Result<> Uninstall() {
  Key k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &k.h) != ERROR_SUCCESS) {
    return {};  // no key: nothing to remove
  }
  LSTATUS rc = RegDeleteValueW(k.h, kValue);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return fail(platform::osError("registry delete", rc));
  }
  return {};
}

bool Installed() {
  Key k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS) {
    return false;
  }
  DWORD size = 0;
  return RegGetValueW(k.h, nullptr, kValue, RRF_RT_REG_SZ, nullptr, nullptr, &size) ==
         ERROR_SUCCESS;
}

}  // namespace wendlo::desktop::install
