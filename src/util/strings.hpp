// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendlo {

// A double-quoted literal with escapes, as %q prints a text: \" \\ \a \b \f \n \r \t \v, other
// control bytes and invalid UTF-8 bytes as \xNN, U+007F and non-printable code points as \u/\U.
std::string quote(std::string_view s);

// ASCII-only case mapping and comparison (header names, schemes, subcommands).
std::string asciiLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// An HTTP token (a method or a header name): one or more letters, digits and !#$%&'*+-.^_`|~.
bool isHTTPToken(std::string_view s);
// "x-requested-with" -> "X-Requested-With". A name that is not a token is returned as it is.
std::string canonicalHeaderName(std::string_view name);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int hexValue(char c);
// Every byte as two lower-case hexadecimal digits.
std::string hexEncode(std::string_view bytes);
// Percent-decoding ("%2F" -> "/"), for paths, query strings and URL parts; nullopt for a malformed
// escape ("%", "%4", "%zz"). With plusAsSpace, "+" decodes to a blank (the form of query strings).
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

// ---- UTF-8 and UTF-16 ------------------------------------------------------------------------
//
// One reading of UTF-8 for the whole program. A byte is invalid when it does not start a complete
// well-formed sequence: a stray continuation byte, a byte that never starts one (C0, C1, F5..FF), a
// sequence cut short, an overlong form (C0 80 for NUL, E0 80 80...), a surrogate (ED A0 80...) or
// a value above U+10FFFF (F4 90 80 80...). Each invalid byte counts on its own, so replacing
// invalid input gives one U+FFFD per such byte.

// Decodes the sequence that starts at s[i] (i < s.size()): its length (1 to 4) with the code point
// in `cp`, or 0 when the byte at s[i] is invalid.
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp);
// Appends the UTF-8 form of a code point (U+0000..U+10FFFF, no surrogate).
void appendUTF8(std::string& out, char32_t cp);
// True when the whole of `s` is valid UTF-8.
bool validUTF8(std::string_view s);

// What a conversion does with input that is not valid: Replace puts U+FFFD in its place, Fail makes
// the conversion fail.
enum class Invalid { Replace, Fail };

// Appends the UTF-16 form of UTF-8 text to `out` (Unit is char16_t, or wchar_t on Windows). With
// Invalid::Fail, invalid input returns false and leaves `out` as it was.
template <class Unit>
bool appendUTF16(std::basic_string<Unit>& out, std::string_view s, Invalid invalid) {
  static_assert(sizeof(Unit) == 2, "UTF-16 code units");
  const std::size_t start = out.size();
  out.reserve(start + s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<Unit>(c));
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      if (invalid == Invalid::Fail) {
        out.resize(start);
        return false;
      }
      cp = 0xFFFD;
      n = 1;
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<Unit>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<Unit>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<Unit>(cp));
    }
    i += n;
  }
  return true;
}

// Appends the UTF-8 form of UTF-16 text to `out`; an unpaired surrogate is invalid. With
// Invalid::Fail, invalid input returns false and leaves `out` as it was.
template <class Unit>
bool appendUTF8(std::string& out, std::basic_string_view<Unit> w, Invalid invalid) {
  static_assert(sizeof(Unit) == 2, "UTF-16 code units");
  const std::size_t start = out.size();
  out.reserve(start + w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t u = static_cast<char16_t>(w[i]);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      char32_t lo = i + 1 < w.size() ? static_cast<char16_t>(w[i + 1]) : 0;
      if (u <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else if (invalid == Invalid::Fail) {
        out.resize(start);
        return false;
      } else {
        u = 0xFFFD;
      }
    }
    appendUTF8(out, u);
  }
  return true;
}

// White space (ASCII space, \t, \n, \v, \f, \r) removed at both ends.
std::string_view trimSpace(std::string_view s);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace wendlo
