// Small text helpers shared by every module.
#pragma once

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

// White space (ASCII space, \t, \n, \v, \f, \r) removed at both ends.
std::string_view trimSpace(std::string_view s);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace wendlo
