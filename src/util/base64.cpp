#include "util/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace wendlo::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> makeReverse() {
  std::array<signed char, 256> r{};
  for (auto& x : r) x = -1;
  for (int i = 0; i < 64; ++i)
    r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return r;
}
constexpr auto kReverse = makeReverse();

// Two output characters for every 12-bit value: three input bytes are two lookups.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = makePairs();

}  // namespace

size_t encodedSize(size_t n) {
  return (n + 2) / 3 * 4;
}

// The two characters for a 12-bit value as one 16-bit word, first character in the low byte.
std::uint64_t pairWord(std::uint64_t v) {
  std::uint16_t w;
  std::memcpy(&w, kPairs[v & 0xFFF].data(), 2);
  return w;
}

void encodeTo(std::string_view in, std::string& out) {
  const size_t start = out.size(), n = in.size(), total = start + encodedSize(n);
  // The size is given back from here: libstdc++ 12 hands the callback the new capacity, which may
  // be more than was asked for.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    char* o = buf + start;
    auto p = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Six bytes from one eight-byte load become eight characters in one store.
      for (; i + 8 <= n; i += 6, o += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        v = std::byteswap(v);  // the six bytes are now bits 63..16, first byte on top
        const std::uint64_t w = pairWord(v >> 52) | pairWord(v >> 40) << 16 |
                                pairWord(v >> 28) << 32 | pairWord(v >> 16) << 48;
        std::memcpy(o, &w, 8);
      }
    }
    for (; i + 3 <= n; i += 3, o += 4) {
      unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
      std::memcpy(o, kPairs[v >> 12].data(), 2);
      std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
    }
    if (size_t rest = n - i; rest > 0) {
      unsigned v = p[i] << 16;
      if (rest == 2) v |= p[i + 1] << 8;
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      *o++ = '=';
    }
    return total;
  });
}

std::string encode(std::string_view in) {
  std::string out;
  encodeTo(in, out);
  return out;
}

Result<> decodeTo(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) {
    return fail(Error("illegal base64 data: length is not a multiple of 4", ErrorKind::Decode));
  }
  const size_t start = out.size();
  out.resize(start + in.size() / 4 * 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data() + start);
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  auto bad = [&](size_t at) {
    out.resize(start);
    return fail(Error(fmt::format("illegal base64 data at input byte {}", at), ErrorKind::Decode));
  };
  // Every quad but the last has no padding: four lookups, one check for all of them.
  size_t i = 0;
  for (; i + 4 < n; i += 4) {
    // -1 in the table marks a byte outside the alphabet.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse)
    int a = kReverse[p[i]], b = kReverse[p[i + 1]], c = kReverse[p[i + 2]], d = kReverse[p[i + 3]];
    if ((a | b | c | d) < 0) {
      for (int k = 0; k < 4; ++k) {
        if (kReverse[p[i + k]] < 0) return bad(i + k);
      }
    }
    unsigned x = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    *o++ = static_cast<unsigned char>(x >> 16);
    *o++ = static_cast<unsigned char>(x >> 8);
    *o++ = static_cast<unsigned char>(x);
  }
  if (i < n) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = p[i + k];
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad(i + k);
      v[k] = kReverse[c];  // NOLINT(bugprone-signed-char-misuse): -1 marks a byte outside it
      if (v[k] < 0) return bad(i + k);
    }
    unsigned x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    *o++ = static_cast<unsigned char>(x >> 16);
    if (pad < 2) *o++ = static_cast<unsigned char>((x >> 8) & 0xFF);
    if (pad < 1) *o++ = static_cast<unsigned char>(x & 0xFF);
    out.resize(static_cast<size_t>(reinterpret_cast<char*>(o) - out.data()));
  }
  return {};
}

Result<std::string> decode(std::string_view in) {
  std::string out;
  if (auto r = decodeTo(in, out); !r) return fail(r.error());
  return out;
}

}  // namespace wendlo::base64
