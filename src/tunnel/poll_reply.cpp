// Reading a poll reply straight into its records.
//
// The reader takes the form the service writes: one object whose "requests" member is an array
// of request objects, every member of a request spelled as it is named, once, with a string (the
// headers: an object of strings), and text that is plain ASCII. Whatever else the reply carries
// is checked and passed over. Anything beyond that form (other spellings, repeated members,
// nulls, other types, escapes for bytes beyond ASCII, deep nesting, long numbers or ones with an
// exponent, malformed text) makes it give up, and the reply is decoded the general way instead,
// so both roads always agree.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/tunnel.hpp"
#include "util/strings.hpp"

namespace wendlo::tunnel {

namespace {

// Far below the general parser's own limit, so that anything it would refuse is left to it.
constexpr int kMaxSkipDepth = 32;
constexpr std::size_t kMaxNumber = 15;

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  bool reply(std::vector<pollRequest>& out) {
    bool seen = false;
    if (!object([&](std::string_view key) {
          if (key == "requests") {
            if (seen) return false;
            seen = true;
            return requests(out);
          }
          if (equalFoldASCII(key, "requests")) return false;
          return skip(0);
        }))
      return false;
    ws();
    return i_ == t_.size();
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() {
    ws();
    return i_ < t_.size() ? t_[i_] : '\0';
  }

  // An object, each member's value read by member(key).
  template <class F>
  bool object(F member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    std::string key;
    for (;;) {
      if (!string(key) || !eat(':') || !member(std::string_view(key))) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }

  // A string of ASCII text; escapes that stand for ASCII are decoded.
  bool string(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    for (;;) {
      std::size_t start = i_;
      while (i_ < t_.size()) {
        auto c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) break;
        ++i_;
      }
      out.append(t_.substr(start, i_ - start));
      if (i_ >= t_.size()) return false;
      char c = t_[i_++];
      if (c == '"') return true;
      if (c != '\\' || i_ >= t_.size()) return false;
      switch (char e = t_[i_++]) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (t_.size() - i_ < 4) return false;
          unsigned v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = t_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9') {
              v |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              v |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              v |= static_cast<unsigned>(h - 'A' + 10);
            } else {
              return false;
            }
          }
          if (v >= 0x80) return false;
          out += static_cast<char>(v);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool requests(std::vector<pollRequest>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      if (!request(out.emplace_back())) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool request(pollRequest& r) {
    bool id = false, method = false, path = false, query = false, headers = false, body = false;
    auto text = [&](bool& seen, std::string& field) {
      if (seen || peek() != '"') return false;
      seen = true;
      return string(field);
    };
    return object([&](std::string_view key) {
      if (key == "id") return text(id, r.ID);
      if (key == "method") return text(method, r.Method);
      if (key == "path") return text(path, r.Path);
      if (key == "query") return text(query, r.Query);
      if (key == "body_b64") return text(body, r.BodyB64);
      if (key == "headers") {
        if (headers) return false;
        headers = true;
        return object([&](std::string_view name) {
          std::string value;
          if (peek() != '"' || !string(value)) return false;
          return r.Headers.emplace(std::string(name), std::move(value)).second;
        });
      }
      for (std::string_view k : {"id", "method", "path", "query", "body_b64", "headers"}) {
        if (equalFoldASCII(key, k)) return false;
      }
      return skip(0);
    });
  }

  // Checks one value of any kind and passes over it.
  bool skip(int depth) {
    if (depth > kMaxSkipDepth) return false;
    switch (peek()) {
      case '{':
        return object([&](std::string_view) { return skip(depth + 1); });
      case '[': {
        eat('[');
        if (eat(']')) return true;
        for (;;) {
          if (!skip(depth + 1)) return false;
          if (eat(',')) continue;
          return eat(']');
        }
      }
      case '"': {
        std::string ignored;
        return string(ignored);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool number() {
    const std::size_t start = i_;
    auto digits = [&] {
      std::size_t from = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (digits() == 0) return false;
    }
    // An exponent can take a number out of range: left to the general road.
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) return false;
    return i_ - start <= kMaxNumber;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<pollRequest>> readPollReply(std::string_view text) {
  std::vector<pollRequest> out;
  if (!Reader(text).reply(out)) return std::nullopt;
  return out;
}

}  // namespace wendlo::tunnel
