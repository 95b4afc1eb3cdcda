// Registry queries through advapi32.
#include <windows.h>

#include "platform/base/wide.hpp"
#include "platform/system/registry.hpp"

namespace wendlo::platform {

std::vector<std::pair<std::string, std::string>> registryContentTypes() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // The call overwrites this with the name's length, so it must be set back to the full
    // capacity, in characters, for every key.
    DWORD nameLen = sizeof name / sizeof name[0];
    LONG rc =
        RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;  // a name too long to be an extension
    if (rc != ERROR_SUCCESS) break;
    if (nameLen < 2 || name[0] != L'.') continue;
    wchar_t value[512];
    DWORD size = sizeof value;
    rc = RegGetValueW(HKEY_CLASSES_ROOT, name, L"Content Type", RRF_RT_REG_SZ, nullptr, value,
                      &size);
    // Keys without the value, with another value type, or with text too long for the buffer are
    // passed over.
    if (rc != ERROR_SUCCESS) continue;
    // The size is in bytes and counts the terminator: "text/css" gives 18, so 9 characters, and
    // the loop below trims that to 8.
    std::size_t chars = size / sizeof(wchar_t);
    while (chars > 0 && value[chars - 1] == L'\0') --chars;
    out.emplace_back(narrow(std::wstring_view(name, nameLen)),
                     narrow(std::wstring_view(value, chars)));
  }
  return out;
}

}  // namespace wendlo::platform
