// UTF-8 <-> UTF-16 at the Windows calls. Every conversion in the Windows code goes through these,
// so text is read the one way the rest of the program reads UTF-8 (util/strings.hpp). Only the
// Windows files include this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/strings.hpp"

namespace wendlo::platform {

// Text for a system call; invalid UTF-8 becomes U+FFFD.
inline std::wstring widen(std::string_view s) {
  std::wstring w;
  appendUTF16(w, s, Invalid::Replace);
  return w;
}

// Text from the system; an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view w) {
  std::string s;
  appendUTF8(s, w, Invalid::Replace);
  return s;
}

// Exact forms for names, where a replaced character would name another file: nullopt when the
// text is not valid UTF-8 (or UTF-16).
inline std::optional<std::wstring> widenExact(std::string_view s) {
  std::wstring w;
  if (!appendUTF16(w, s, Invalid::Fail)) return std::nullopt;
  return w;
}

inline std::optional<std::string> narrowExact(std::wstring_view w) {
  std::string s;
  if (!appendUTF8(s, w, Invalid::Fail)) return std::nullopt;
  return s;
}

// narrowExact appending to `out`, for callers that pack many names into one buffer; `out` is left
// as it was when false.
inline bool appendNarrowExact(std::string& out, std::wstring_view w) {
  return appendUTF8(out, w, Invalid::Fail);
}

}  // namespace wendlo::platform
