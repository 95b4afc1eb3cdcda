// Parsing a JSON object that carries one very large string (a base64 body) without copying it.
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

}  // namespace wendlo::json
