// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wendlo::base64 {

// The ways of doing the work: Portable runs on any processor, the others use x86 vector
// instructions (16 and 32 bytes at a time) and are available only where the processor has them
// (AVX2 also not in the Windows build). All give the same results; asked for one that is not
// available, a function uses the next narrower one. Those without a Kernel use the fastest.
enum class Kernel { Portable, SSSE3, AVX2 };
bool available(Kernel k);

size_t encodedSize(size_t n);
// Appends the encoding of `in` to `out` (no intermediate copy).
void encodeTo(std::string_view in, std::string& out);
void encodeTo(std::string_view in, std::string& out, Kernel k);
std::string encode(std::string_view in);
// Replaces the bytes of `s` by their encoding, which then begins `room` bytes in (what is before
// it is left for the caller to fill), without a second buffer: the encoding overwrites input it
// has read. `room` is at least 4.
void encodeInPlace(std::string& s, size_t room);
void encodeInPlace(std::string& s, size_t room, Kernel k);
// Strict decoding: padding required, no white space, no other alphabet. Errors have kind Decode.
Result<std::string> decode(std::string_view in);
// Appends the decoding of `in` to `out`; on failure `out` is as it was.
Result<> decodeTo(std::string_view in, std::string& out);
Result<> decodeTo(std::string_view in, std::string& out, Kernel k);

}  // namespace wendlo::base64
