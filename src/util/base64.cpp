#include "util/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define WENDLO_BASE64_SSSE3 1
// GCC for Windows does not align the stack for 32-byte values it may spill, so the 256-bit loops
// are left out there.
#ifndef _WIN32
#define WENDLO_BASE64_AVX2 1
#endif
#include <immintrin.h>
#endif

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

// The two characters for a 12-bit value as one 16-bit word, first character in the low byte.
std::uint64_t pairWord(std::uint64_t v) {
  std::uint16_t w;
  std::memcpy(&w, kPairs[v & 0xFFF].data(), 2);
  return w;
}

// Encodes all of p[0, n) into o, padding included.
void encodePortable(const unsigned char* p, size_t n, char* o) {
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
}

// Decodes whole quads without padding from p, as far as they are valid; returns how many input
// bytes it took (a multiple of four). The caller does the rest and finds the error, if any.
size_t decodePortable(const unsigned char* p, size_t n, unsigned char* o) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // -1 in the table marks a byte outside the alphabet.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse)
    int a = kReverse[p[i]], b = kReverse[p[i + 1]], c = kReverse[p[i + 2]], d = kReverse[p[i + 3]];
    if ((a | b | c | d) < 0) break;
    unsigned x = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    *o++ = static_cast<unsigned char>(x >> 16);
    *o++ = static_cast<unsigned char>(x >> 8);
    *o++ = static_cast<unsigned char>(x);
  }
  return i;
}

#ifdef WENDLO_BASE64_SSSE3

bool hasSSSE3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}

// Twelve bytes to sixteen characters per step; reads sixteen bytes, so it stops while at least
// four more are left. Returns the input bytes it took (a multiple of three).
__attribute__((target("ssse3"))) size_t encodeSSSE3(const unsigned char* p, size_t n, char* o) {
  // Each group of three bytes a, b, c is spread over four: b, a, c, b.
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a 6-bit value to its character, picked by the range it lies in (see below).
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    in = _mm_shuffle_epi8(in, spread);
    // As 16-bit words the group is (a << 8 | b), (b << 8 | c). The first and third 6-bit values
    // are moved down to the bottom of their words by a high multiply, the second and fourth up
    // to the top byte of theirs by a low multiply.
    const __m128i first =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i second =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i v = _mm_or_si128(first, second);  // one 6-bit value per byte
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12: the offset's index.
    __m128i range = _mm_subs_epu8(v, _mm_set1_epi8(51));
    range =
        _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), v), _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(v, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), chars);
  }
  return i;
}

// Sixteen characters to twelve bytes per step, while they are all in the alphabet ('=' is not);
// writes sixteen bytes, so the caller leaves room for four more. Returns the input bytes it took.
__attribute__((target("ssse3"))) size_t decodeSSSE3(const unsigned char* p, size_t n,
                                                    unsigned char* o) {
  // A character is valid when the class of its high nibble is allowed for its low nibble: for
  // each low nibble, the classes that are not (bit 0: 0x2?, bit 1: 0x3?, bit 2: 0x4? and 0x6?,
  // bit 3: 0x5? and 0x7?, bit 4: every other high nibble, never allowed).
  const __m128i badForLow = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i highClass = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a valid character to get its value, by high nibble ('/' is moved to 1).
  const __m128i toValue = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m128i mask2F = _mm_set1_epi8(0x2F);
  size_t i = 0;
  for (; i + 16 <= n; i += 16, o += 12) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Masking with 0x2F keeps the nibble (and clears bit 7, which would make the lookup give 0).
    const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), mask2F);
    const __m128i low = _mm_and_si128(in, mask2F);
    const __m128i bad =
        _mm_and_si128(_mm_shuffle_epi8(badForLow, low), _mm_shuffle_epi8(highClass, high));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i slash = _mm_cmpeq_epi8(in, mask2F);
    in = _mm_add_epi8(in, _mm_shuffle_epi8(toValue, _mm_add_epi8(slash, high)));
    // Four 6-bit values to one 24-bit one per group: pairs to 12 bits, then pairs of those.
    const __m128i twelve = _mm_maddubs_epi16(in, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(twelve, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(groups, pack));
  }
  return i;
}

#endif

#ifdef WENDLO_BASE64_AVX2

bool hasAVX2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// The 128-bit loops above on two lanes at once: each lane takes its own twelve bytes (two loads),
// so the step is 24 bytes to 32 characters.
__attribute__((target("avx2"))) size_t encodeAVX2(const unsigned char* p, size_t n, char* o) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, o += 32) {
    __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12)), 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                             _mm256_set1_epi32(0x04000040));
    const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                              _mm256_set1_epi32(0x01000010));
    const __m256i v = _mm256_or_si256(first, second);
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_or_si256(
        range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), v), _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
  }
  return i;
}

// Thirty-two characters to 24 bytes per step; writes 32 bytes, so the caller leaves room for
// eight more.
__attribute__((target("avx2"))) size_t decodeAVX2(const unsigned char* p, size_t n,
                                                  unsigned char* o) {
  const __m256i badForLow =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highClass =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i toValue =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // The twelve bytes of each lane side by side.
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  size_t i = 0;
  for (; i + 32 <= n; i += 32, o += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask2F);
    const __m256i low = _mm256_and_si256(in, mask2F);
    const __m256i bad =
        _mm256_and_si256(_mm256_shuffle_epi8(badForLow, low), _mm256_shuffle_epi8(highClass, high));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i slash = _mm256_cmpeq_epi8(in, mask2F);
    in = _mm256_add_epi8(in, _mm256_shuffle_epi8(toValue, _mm256_add_epi8(slash, high)));
    const __m256i twelve = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
  }
  return i;
}

#endif

}  // namespace

bool available(Kernel k) {
  switch (k) {
    case Kernel::Portable:
      return true;
    case Kernel::SSSE3:
#ifdef WENDLO_BASE64_SSSE3
      return hasSSSE3();
#else
      return false;
#endif
    case Kernel::AVX2:
#ifdef WENDLO_BASE64_AVX2
      return hasAVX2() && hasSSSE3();
#else
      return false;
#endif
  }
  return false;
}

namespace {

Kernel fastest() {
  static const Kernel k = available(Kernel::AVX2)    ? Kernel::AVX2
                          : available(Kernel::SSSE3) ? Kernel::SSSE3
                                                     : Kernel::Portable;
  return k;
}

}  // namespace

size_t encodedSize(size_t n) {
  return (n + 2) / 3 * 4;
}

namespace {

// Encodes `n` bytes at `p` to `o`, with the widest loop `k` allows.
void encodeRange(const unsigned char* p, size_t n, char* o, Kernel k) {
  size_t done = 0;
  // The wider loops leave what is too short for them to the narrower ones.
#ifdef WENDLO_BASE64_AVX2
  if (k == Kernel::AVX2 && available(k)) done = encodeAVX2(p, n, o);
#endif
#ifdef WENDLO_BASE64_SSSE3
  if (k != Kernel::Portable && available(Kernel::SSSE3)) {
    done += encodeSSSE3(p + done, n - done, o + done / 3 * 4);
  }
#endif
  encodePortable(p + done, n - done, o + done / 3 * 4);
}

}  // namespace

void encodeTo(std::string_view in, std::string& out, Kernel k) {
  const size_t start = out.size(), total = start + encodedSize(in.size());
  // The size is given back from here: libstdc++ 12 hands the callback the new capacity, which may
  // be more than was asked for.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    encodeRange(reinterpret_cast<const unsigned char*>(in.data()), in.size(), buf + start, k);
    return total;
  });
}

void encodeInPlace(std::string& s, size_t room, Kernel k) {
  const size_t n = s.size(), total = room + encodedSize(n);
  s.resize_and_overwrite(total, [&](char* buf, size_t) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf);
    // From the end, in pieces whose encoding lands wholly at or past their own end (over input
    // already encoded), so that each piece is encoded forward by the usual loops: a piece
    // [a, end) qualifies when room + 4a/3 >= end. Pieces start at whole groups of three bytes;
    // only the first, at the end of the input, may end in a partial group.
    size_t end = n;
    while (end > 0) {
      const size_t longest = (3 * room + end) / 4;
      size_t a = end > longest ? (end - longest + 2) / 3 * 3 : 0;
      if (a >= end) a = (end - 1) / 3 * 3;
      encodeRange(p + a, end - a, buf + room + a / 3 * 4, k);
      end = a;
    }
    return total;
  });
}

void encodeInPlace(std::string& s, size_t room) {
  encodeInPlace(s, room, fastest());
}

void encodeTo(std::string_view in, std::string& out) {
  encodeTo(in, out, fastest());
}

std::string encode(std::string_view in) {
  std::string out;
  encodeTo(in, out);
  return out;
}

Result<> decodeTo(std::string_view in, std::string& out, Kernel k) {
  if (in.size() % 4 != 0) {
    return fail(Error("illegal base64 data: length is not a multiple of 4", ErrorKind::Decode));
  }
  const size_t start = out.size(), n = in.size();
  out.resize(start + n / 4 * 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data() + start);
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  auto bad = [&](size_t at) {
    out.resize(start);
    return fail(Error(fmt::format("illegal base64 data at input byte {}", at), ErrorKind::Decode));
  };
  // Every quad but the last has no padding. The vector loops leave the last quad, and room for
  // what they write past their output, to the loops after them; each stops at a block with a
  // byte outside the alphabet, and the portable loop at its quad, which the check below names.
  size_t i = 0;
  const size_t body = n == 0 ? 0 : n - 4;
#ifdef WENDLO_BASE64_AVX2
  if (k == Kernel::AVX2 && available(k) && body >= 8) i = decodeAVX2(p, body - 8, o);
#endif
#ifdef WENDLO_BASE64_SSSE3
  if (k != Kernel::Portable && available(Kernel::SSSE3) && body - i >= 4) {
    i += decodeSSSE3(p + i, body - i - 4, o + i / 4 * 3);
  }
#endif
  i += decodePortable(p + i, body - i, o + i / 4 * 3);
  if (i < body) {
    for (size_t at = i;; ++at) {
      if (kReverse[p[at]] < 0) return bad(at);  // NOLINT(bugprone-signed-char-misuse)
    }
  }
  o += i / 4 * 3;
  if (i < n) {
    int v[4];
    int pad = 0;
    for (int q = 0; q < 4; ++q) {
      unsigned char c = p[i + q];
      if (c == '=' && q >= 2) {
        v[q] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad(i + q);
      v[q] = kReverse[c];  // NOLINT(bugprone-signed-char-misuse): -1 marks a byte outside it
      if (v[q] < 0) return bad(i + q);
    }
    unsigned x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    *o++ = static_cast<unsigned char>(x >> 16);
    if (pad < 2) *o++ = static_cast<unsigned char>((x >> 8) & 0xFF);
    if (pad < 1) *o++ = static_cast<unsigned char>(x & 0xFF);
    out.resize(static_cast<size_t>(reinterpret_cast<char*>(o) - out.data()));
  }
  return {};
}

Result<> decodeTo(std::string_view in, std::string& out) {
  return decodeTo(in, out, fastest());
}

Result<std::string> decode(std::string_view in) {
  std::string out;
  if (auto r = decodeTo(in, out); !r) return fail(r.error());
  return out;
}

}  // namespace wendlo::base64
