// Start at login on Windows: one string value under the current user's Run key.
#include <windows.h>

#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/win_util.hpp"

namespace wendlo::desktop {

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(Error::wrap("executable path", win::systemError(GetLastError())));
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace wendlo::desktop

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
    return fail(Error::wrap("registry open", win::systemError(static_cast<DWORD>(rc))));
  }
  rc = RegSetValueExW(k.h, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    return fail(Error::wrap("registry set", win::systemError(static_cast<DWORD>(rc))));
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
    return fail(Error::wrap("registry delete", win::systemError(static_cast<DWORD>(rc))));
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
