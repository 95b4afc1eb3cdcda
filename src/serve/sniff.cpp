// Content-type sniffing for files whose extension says nothing, by the standard rules for a
// resource of unknown type (scriptable types included), then text or binary.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "serve/internal.hpp"

namespace wendlo::serve::detail {
namespace {

// Picks a content type from a file's leading bytes. sniffContentType trims the input to this
// window and passes it through groups of signature checks in a fixed order, and the first match
// decides. The image, audio/video and archive groups return an empty view to mean "keep looking";
// when they all do, a scan for control bytes chooses between binary and text. Byte access through
// at is not bounds-checked, so the matchers compare lengths before they read. Nothing is kept
// between calls.
constexpr std::size_t kHeaderBytes = 512;

using Bytes = std::string_view;

bool isWhitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Tab, line feed, form feed, carriage return and 0x1B do not count as binary. Neither do bytes
// from 0x80 up, so UTF-8 text passes as text.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char at(Bytes s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Pattern with a mask (0xFF exact, 0xDF ASCII letters without case, 0x00 any byte), optionally
// after leading whitespace bytes.
bool matchPattern(Bytes in, std::initializer_list<unsigned char> pattern,
                  std::initializer_list<unsigned char> mask, bool skipWhitespace) {
  std::size_t s = 0;
  if (skipWhitespace) {
    while (s < in.size() && isWhitespaceByte(at(in, s))) ++s;
  }
  // s never passes in.size(), so this subtraction cannot wrap, even when the input is all
  // whitespace.
  if (in.size() - s < pattern.size()) return false;
  auto m = mask.begin();
  for (unsigned char p : pattern) {
    if ((at(in, s++) & *m++) != p) return false;
  }
  return true;
}

bool exact(Bytes in, std::initializer_list<unsigned char> pattern) {
  if (in.size() < pattern.size()) return false;
  std::size_t i = 0;
  for (unsigned char p : pattern) {
    if (at(in, i++) != p) return false;
  }
  return true;
}

// An HTML tag name (given in upper case) after optional whitespace, any case, followed by a
// tag-terminating byte (space or ">").
bool htmlTag(Bytes in, std::string_view upper) {
  std::size_t s = 0;
  while (s < in.size() && isWhitespaceByte(at(in, s))) ++s;
  // The extra byte is the terminator, which guarantees that the read after the loop stays in
  // range.
  if (in.size() - s < upper.size() + 1) return false;
  for (char c : upper) {
    unsigned char b = at(in, s++);
    unsigned char want = static_cast<unsigned char>(c);
    // Clearing bit 0x20 folds case: 'b' (0x62) becomes 'B' (0x42). Other characters, such as '<'
    // or '!', must match exactly.
    unsigned char mask = (want >= 'A' && want <= 'Z') ? 0xDF : 0xFF;
    if ((b & mask) != want) return false;
  }
  unsigned char t = at(in, s);
  // Without the terminator "<B" would also accept "<BODY"; because of it, the order of the tag
  // list does not matter.
  return t == 0x20 || t == 0x3E;
}

// "RIFF" <4 bytes> then a four-byte form type.
bool riff(Bytes in, std::string_view head, std::string_view form) {
  // Bytes 4 to 7 are not compared. The form may be longer than four bytes: "WEBPVP" needs at least
  // 14 bytes of input.
  return in.size() >= 8 + form.size() && in.substr(0, 4) == head &&
         in.substr(8, form.size()) == form;
}

bool matchesMP4(Bytes in) {
  if (in.size() < 12) return false;
  // Big-endian length of the first box; the bytes are widened first so that the shift by 24 stays
  // unsigned.
  std::uint32_t box = (std::uint32_t{at(in, 0)} << 24) | (std::uint32_t{at(in, 1)} << 16) |
                      (std::uint32_t{at(in, 2)} << 8) | at(in, 3);
  // The whole box must lie inside the sniffed window, which also keeps every substr in the loop
  // below within range.
  if (in.size() < box || box % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  // Four-byte brands are tried from offset 16; bytes 12 to 15 are stepped over because they hold a
  // version number, not a brand.
  for (std::size_t read = 16; read < box; read += 4) {
    if (in.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-size integer whose first byte is at `i`.
std::size_t vintSize(Bytes in, std::size_t i) {
  // The position of the highest set bit gives the length: 0x84 has bit 128 set, so 1; 0x42 has its
  // first set bit at 64, so 2. The result is capped at 8 and at the bytes that remain.
  unsigned mask = 128;
  std::size_t n = 1;
  while (n < 8 && n < in.size() - i) {
    if (at(in, i) & mask) break;
    mask >>= 1;
    ++n;
  }
  return n;
}

bool matchesWebM(Bytes in) {
  if (in.size() < 4 || !exact(in, {0x1A, 0x45, 0xDF, 0xA3})) return false;
  std::size_t iter = 4;
  // The search for the 0x42 0x82 mark stops at offset 38, so a mark starting later is not found.
  while (iter < in.size() && iter < 38) {
    if (iter + 1 < in.size() && at(in, iter) == 0x42 && at(in, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= in.size()) return false;
      iter += vintSize(in, iter);
      if (iter + 4 >= in.size()) return false;
      // "webm", possibly after zero padding.
      std::size_t j = iter;
      while (j < in.size() && at(in, j) == 0) ++j;
      if (in.substr(j, 4) == "webm") return true;
    }
    ++iter;
  }
  return false;
}

// Both rate tables are indexed by a four-bit value and have 15 entries; mp3Header refuses index 15
// beforehand.
constexpr std::array<std::uint32_t, 15> kMP3Rates = {0,      32000,  40000,  48000,  56000,
                                                     64000,  80000,  96000,  112000, 128000,
                                                     160000, 192000, 224000, 256000, 320000};
constexpr std::array<std::uint32_t, 15> kMP25Rates = {0,     8000,   16000,  24000,  32000,
                                                      40000, 48000,  56000,  64000,  80000,
                                                      96000, 112000, 128000, 144000, 160000};
constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};

// A layer III frame header at `s`.
bool mp3Header(Bytes in, std::size_t s) {
  if (in.size() < 4 || s + 4 > in.size()) return false;
  if (at(in, s) != 0xFF || (at(in, s + 1) & 0xE0) != 0xE0) return false;
  unsigned layer = (at(in, s + 1) & 0x06) >> 1;
  if (layer == 0) return false;
  if (((at(in, s + 2) & 0xF0) >> 4) == 15) return false;
  if (((at(in, s + 2) & 0x0C) >> 2) == 3) return false;
  // Only layer bits of 1 pass: a second byte of 0xFB gives (0xFB & 0x06) >> 1 = 1, and 4 - 1 = 3.
  return 4 - layer == 3;
}

// One header is weak evidence, so a frame size is computed from the first and a second valid
// header must stand at that offset.
bool matchesMP3(Bytes in) {
  if (!mp3Header(in, 0)) return false;
  unsigned version = (at(in, 1) & 0x18) >> 3;
  unsigned rateIdx = (at(in, 2) & 0xF0) >> 4;
  std::uint64_t bitrate = (version & 1) ? kMP25Rates[rateIdx] : kMP3Rates[rateIdx];
  std::uint64_t freq = kSampleRates[(at(in, 2) & 0x0C) >> 2];
  // The table holds the full rates: 44100 becomes 22050 here, or 11025 for version 0.
  if (version == 2) freq /= 2;
  if (version == 0) freq /= 4;
  bool pad = (at(in, 2) & 0x02) != 0;
  std::uint64_t scale = version == 1 ? 72 : 144;
  std::uint64_t size = bitrate * scale / freq + (pad ? 1 : 0);
  // Rate index 0 has a bitrate of 0, giving a size of 0 or 1, and is refused here.
  if (size < 4 || size > in.size()) return false;
  return mp3Header(in, static_cast<std::size_t>(size));
}

std::string_view imageType(Bytes in) {
  if (exact(in, {0x00, 0x00, 0x01, 0x00}) || exact(in, {0x00, 0x00, 0x02, 0x00})) {
    return "image/x-icon";
  }
  if (exact(in, {'B', 'M'})) return "image/bmp";
  if (in.starts_with("GIF87a") || in.starts_with("GIF89a")) return "image/gif";
  if (riff(in, "RIFF", "WEBPVP")) return "image/webp";
  if (exact(in, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (exact(in, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  return {};
}

// Fixed signatures are tried first, then the matchers that have to parse lengths and headers.
std::string_view audioVideoType(Bytes in) {
  if (riff(in, "FORM", "AIFF")) return "audio/aiff";
  if (in.starts_with("ID3")) return "audio/mpeg";
  if (exact(in, {'O', 'g', 'g', 'S', 0x00})) return "application/ogg";
  if (exact(in, {'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06})) return "audio/midi";
  if (riff(in, "RIFF", "AVI ")) return "video/avi";
  if (riff(in, "RIFF", "WAVE")) return "audio/wave";
  if (matchesMP4(in)) return "video/mp4";
  if (matchesWebM(in)) return "video/webm";
  if (matchesMP3(in)) return "audio/mpeg";
  return {};
}

std::string_view archiveType(Bytes in) {
  if (exact(in, {0x1F, 0x8B, 0x08})) return "application/x-gzip";
  if (exact(in, {'P', 'K', 0x03, 0x04})) return "application/zip";
  if (exact(in, {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00})) return "application/x-rar-compressed";
  return {};
}

}  // namespace

// The returned view points at a string literal, never into data, so it outlives the caller's
// buffer. Empty input matches no signature and comes out as UTF-8 plain text.
std::string_view sniffContentType(std::string_view data) {
  Bytes in = data.substr(0, kHeaderBytes);

  // Scriptable types.
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (htmlTag(in, tag)) return "text/html; charset=utf-8";
  }
  if (matchPattern(in, {'<', '?', 'x', 'm', 'l'}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true)) {
    return "text/xml; charset=utf-8";
  }
  if (in.starts_with("%PDF-")) return "application/pdf";

  if (in.starts_with("%!PS-Adobe-")) return "application/postscript";
  // Byte order marks (the patterns are four bytes long, the last ones free).
  if (matchPattern(in, {0xFE, 0xFF, 0, 0}, {0xFF, 0xFF, 0, 0}, false)) {
    // Has to be settled before the binary scan: UTF-16 text usually contains zero bytes, which
    // would make it application/octet-stream.
    return "text/plain; charset=utf-16be";
  }
  if (matchPattern(in, {0xFF, 0xFE, 0, 0}, {0xFF, 0xFF, 0, 0}, false)) {
    return "text/plain; charset=utf-16le";
  }
  if (matchPattern(in, {0xEF, 0xBB, 0xBF, 0}, {0xFF, 0xFF, 0xFF, 0}, false)) {
    return "text/plain; charset=utf-8";
  }

  if (auto t = imageType(in); !t.empty()) return t;
  if (auto t = audioVideoType(in); !t.empty()) return t;
  if (auto t = archiveType(in); !t.empty()) return t;

  // A single control byte anywhere in the window is enough to call the file binary; bytes beyond
  // the window have no say.
  for (char c : in) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace wendlo::serve::detail
