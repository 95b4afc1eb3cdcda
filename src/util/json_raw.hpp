// Reading members of a JSON object straight from its text: one very large string (a base64 body)
// without copying it, and one member exactly as it was sent.
//
// parseLeavingString(text, key) gives the same tree as json::parse(text), except that when the
// member json::find would pick for `key` is a string of plain printable ASCII without escapes (as
// base64 is), its value is not copied into the tree: the tree holds "" there and `raw` views the
// characters inside `text`. In every other case (the member absent or of another type, escapes or
// other bytes in it, several members matching the key, text that is not an object) `raw` is empty
// and the tree is json::parse's, so a caller falls back to reading the member from the tree and the
// result is the same either way. Errors are json::parse's (a position after the cut value is
// counted without it). Pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace wendlo::json {

struct Split {
  Value rest;
  std::optional<std::string_view> raw;  // into the parsed text
};

Result<Split> parseLeavingString(std::string_view text, std::string_view key);

// The exact text of the value of the last member of the outer object whose key is `key` in any
// ASCII letter case (a key with escapes compared as it reads), for handing a member on as it was
// sent: the parsed form would reorder object keys and change spacing. A UTF-8 byte order mark
// before the object is skipped. nullopt when there is no such member or `text` is not an object.
// Meant for text json::parse has accepted: it checks only what it needs to find its way.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view key);

}  // namespace wendlo::json
