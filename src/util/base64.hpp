// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wendlo::base64 {

size_t encodedSize(size_t n);
// Appends the encoding of `in` to `out` (no intermediate copy).
void encodeTo(std::string_view in, std::string& out);
std::string encode(std::string_view in);
// Strict decoding: padding required, no white space, no other alphabet. Errors have kind Decode.
Result<std::string> decode(std::string_view in);
// Appends the decoding of `in` to `out`; on failure `out` is as it was.
Result<> decodeTo(std::string_view in, std::string& out);

}  // namespace wendlo::base64
