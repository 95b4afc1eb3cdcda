#include "util/json_raw.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "util/strings.hpp"

namespace wendlo::json {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A light scanner over the members of the outer object. It does not validate: the text with the
// large value cut out is parsed in full afterwards, and since the value cut out is inert string
// content, that text parses exactly when the original does.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  void skipSpace() {
    while (i_ < t_.size() && isSpace(t_[i_])) i_++;
  }
  bool eat(char c) {
    skipSpace();
    if (i_ < t_.size() && t_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  // At an opening quote: moves past the closing one. Returns the content's span, and whether it
  // holds a backslash.
  bool string(std::string_view* content, bool* escaped) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    std::size_t start = ++i_;
    *escaped = false;
    for (;;) {
      const void* q = std::memchr(t_.data() + i_, '"', t_.size() - i_);
      if (!q) return false;
      std::size_t end = static_cast<const char*>(q) - t_.data();
      std::size_t bs = 0;  // backslashes right before the quote
      while (end - bs > start && t_[end - bs - 1] == '\\') bs++;
      if (!*escaped && std::memchr(t_.data() + i_, '\\', end - i_)) *escaped = true;
      i_ = end + 1;
      if (bs % 2 == 0) {
        *content = t_.substr(start, end - start);
        return true;
      }
    }
  }
  // Moves past one value of any kind.
  bool value() {
    skipSpace();
    if (i_ >= t_.size()) return false;
    std::string_view s;
    bool esc;
    if (t_[i_] == '"') return string(&s, &esc);
    if (t_[i_] == '{' || t_[i_] == '[') {
      int depth = 0;
      while (i_ < t_.size()) {
        char c = t_[i_];
        if (c == '"') {
          if (!string(&s, &esc)) return false;
          continue;
        }
        if (c == '{' || c == '[') depth++;
        if (c == '}' || c == ']') depth--;
        i_++;
        if (depth == 0) return true;
      }
      return false;
    }
    while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && !isSpace(t_[i_]))
      i_++;
    return true;
  }
  std::size_t pos() const { return i_; }
  bool atEnd() {
    skipSpace();
    return i_ == t_.size();
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

bool plainString(std::string_view s) {
  // Eight bytes at a time (the value is megabytes of base64): a byte with its top bit set, one
  // below 0x20 or one equal to 0x7F makes a word fail. The two word tests are exact about whether
  // there is such a byte.
  constexpr std::uint64_t k01 = 0x0101010101010101, k80 = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t d = w ^ (0x7F * k01);
    const std::uint64_t below20 = (w - 0x20 * k01) & ~w & k80;
    const std::uint64_t is7f = (d - k01) & ~d & k80;
    if ((w & k80) | below20 | is7f) return false;
  }
  for (; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// Where the one string value for `key` lies in `text` ([begin, end) of its content), if the fast
// path applies.
bool locate(std::string_view text, std::string_view key, std::size_t* begin, std::size_t* end) {
  Scanner sc(text);
  if (!sc.eat('{')) return false;
  if (sc.eat('}')) return false;
  int matches = 0;
  bool ok = false;
  for (;;) {
    sc.skipSpace();
    std::string_view k;
    bool esc = false;
    if (!sc.string(&k, &esc)) return false;
    if (esc) return false;  // an escaped key might still match; leave it to the full parse
    if (!sc.eat(':')) return false;
    if (equalFoldASCII(k, key)) {
      if (++matches > 1) return false;
      sc.skipSpace();
      std::size_t at = sc.pos();
      std::string_view v;
      bool vesc = false;
      if (at >= text.size() || text[at] != '"') return false;
      if (!sc.string(&v, &vesc) || vesc || !plainString(v)) return false;
      *begin = at + 1;
      *end = at + 1 + v.size();
      ok = true;
    } else if (!sc.value()) {
      return false;
    }
    if (sc.eat(',')) continue;
    if (sc.eat('}')) break;
    return false;
  }
  return ok && sc.atEnd() && matches == 1;
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view text, std::string_view key) {
  if (hasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  Scanner sc(text);
  if (!sc.eat('{')) return std::nullopt;
  std::optional<std::string_view> found;
  if (sc.eat('}')) return found;
  for (;;) {
    sc.skipSpace();
    const std::size_t k0 = sc.pos();
    std::string_view k;
    bool esc = false;
    if (!sc.string(&k, &esc)) return std::nullopt;
    bool match = false;
    if (!esc) {
      match = equalFoldASCII(k, key);
    } else if (auto name = parse(text.substr(k0, sc.pos() - k0)); name && name->is_string()) {
      match = equalFoldASCII(name->get<std::string>(), key);
    }
    if (!sc.eat(':')) return std::nullopt;
    sc.skipSpace();
    const std::size_t v0 = sc.pos();
    if (!sc.value() || sc.pos() == v0) return std::nullopt;
    if (match) found = text.substr(v0, sc.pos() - v0);
    if (sc.eat(',')) continue;
    if (sc.eat('}')) break;
    return std::nullopt;
  }
  return found;
}

Result<Split> parseLeavingString(std::string_view text, std::string_view key) {
  Split out;
  std::size_t b = 0, e = 0;
  if (locate(text, key, &b, &e)) {
    std::string rest;
    rest.reserve(text.size() - (e - b));
    rest.append(text.substr(0, b));
    rest.append(text.substr(e));
    auto v = parse(rest);
    if (!v) return fail(v.error());
    out.rest = std::move(*v);
    out.raw = text.substr(b, e - b);
    return out;
  }
  auto v = parse(text);
  if (!v) return fail(v.error());
  out.rest = std::move(*v);
  return out;
}

}  // namespace wendlo::json
