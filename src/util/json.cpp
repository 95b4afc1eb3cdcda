#include "util/json.hpp"

#include <algorithm>

namespace wendlo::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
size_t validRun(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lx = (x >= 'A' && x <= 'Z') ? x + 32 : x;
           auto ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
           return lx == ly;
         });
}

std::string escapeHtmlAndSeparators(std::string s) {
  // These characters can only occur inside string literals of the encoder's output, so replacing
  // them textually is safe.
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = validRun(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<Value> parse(std::string_view text) {
  try {
    bool clean = true;
    for (size_t i = 0; i < text.size();) {
      size_t n = validRun(text, i);
      if (n == 0) {
        clean = false;
        break;
      }
      i += n;
    }
    if (clean) return Value::parse(text);
    return Value::parse(sanitizeUTF8(text));
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; keep the substance.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return fail(Error(what, ErrorKind::Decode));
  }
}

std::string encode(const Ordered& v, int indent) {
  return escapeHtmlAndSeparators(
      v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string encode(const Value& v, int indent) {
  return escapeHtmlAndSeparators(
      v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

const Value* find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string_view typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error typeError(const Value& v, std::string_view field, std::string_view want) {
  std::string what = std::string(typeName(v));
  if (v.is_number()) what += " " + v.dump();
  if (field.empty()) {
    return Error(fmt::format("json: cannot unmarshal {} into value of type {}", what, want),
                 ErrorKind::Decode);
  }
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, want),
               ErrorKind::Decode);
}

}  // namespace wendlo::json
