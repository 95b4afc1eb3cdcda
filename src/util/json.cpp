#include "util/json.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/strings.hpp"

namespace wendlo::json {
namespace {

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
    char32_t cp;
    size_t n = decodeUTF8(s, i, cp);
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

const Shape* Shape::member(std::string_view key) const {
  if (all_) return this;
  for (const auto& [k, s] : members_) {
    if (k == key) return &s;
  }
  for (const auto& [k, s] : members_) {
    if (equalFoldASCII(k, key)) return &s;
  }
  return nullptr;
}

namespace {

// Builds the document from the parser's events, keeping only what the shape names. Members
// outside it, and everything inside them, are passed over without a value being made, and the
// nesting is bounded before any memory goes to it.
class ShapedBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit ShapedBuilder(const Shape& root) : rootShape_(&root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Value::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    f.next = f.target ? f.shape->member(k) : nullptr;
    f.slot = f.next ? &(*f.target)[k] : nullptr;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; keep the substance.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    error_ = std::move(what);
    return false;
  }

  const std::string& error() const { return error_; }
  Value take() { return std::move(root_); }

 private:
  struct Frame {
    Value* target;       // the container being filled; nullptr inside a skipped member
    const Shape* shape;  // an object's own shape, or the shape of an array's elements
    bool isArray;
    const Shape* next = nullptr;  // objects: the shape of the member whose key came last
    Value* slot = nullptr;        // objects: where that member's value goes
  };

  // Where the next value goes and the shape it has; {nullptr, nullptr} when it is skipped.
  std::pair<Value*, const Shape*> destination() {
    if (stack_.empty()) return {&root_, rootShape_};
    Frame& f = stack_.back();
    if (!f.target) return {nullptr, nullptr};
    if (f.isArray) {
      f.target->get_ref<Value::array_t&>().emplace_back();
      return {&f.target->get_ref<Value::array_t&>().back(), f.shape};
    }
    Value* slot = std::exchange(f.slot, nullptr);
    return {slot, slot ? f.next : nullptr};
  }

  template <class V>
  bool put(V&& v) {
    if (auto [slot, shape] = destination(); slot) *slot = Value(std::forward<V>(v));
    return true;
  }

  bool open(Value::value_t type) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = fmt::format("exceeded max depth of {}", kMaxDepth);
      return false;
    }
    auto [slot, shape] = destination();
    if (slot) *slot = Value(type);
    stack_.push_back(Frame{slot, shape, type == Value::value_t::array});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const Shape* rootShape_;
  Value root_;
  std::vector<Frame> stack_;
  std::string error_;
};

Error decodeError(std::string what) {
  return Error(std::move(what), ErrorKind::Decode);
}

}  // namespace

namespace {

Result<Value> parseText(std::string_view text, const Shape& shape, bool strict) {
  // The parser takes a NUL byte for the end of its input; here it is text like any other, and
  // never valid outside a string (where a raw control byte is refused anyway). When only the first
  // value counts, a NUL after it is part of what is ignored.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    if (!strict) {
      text = text.substr(0, nul);
    } else {
      return fail(decodeError(
          fmt::format("syntax error at byte {}: invalid character '\\x00' in input", nul + 1)));
    }
  }
  const bool clean = validUTF8(text);
  ShapedBuilder b(shape);
  try {
    const auto format = nlohmann::json::input_format_t::json;
    bool ok = clean ? Value::sax_parse(text, &b, format, strict)
                    : Value::sax_parse(sanitizeUTF8(text), &b, format, strict);
    if (!ok) return fail(decodeError(b.error().empty() ? "syntax error" : b.error()));
  } catch (const nlohmann::json::exception& e) {
    return fail(decodeError(e.what()));
  }
  return b.take();
}

}  // namespace

Result<Value> parse(std::string_view text, const Shape& shape) {
  return parseText(text, shape, true);
}

Result<Value> parseFirst(std::string_view text, const Shape& shape) {
  return parseText(text, shape, false);
}

std::string encode(const Ordered& v, int indent) {
  return escapeHtmlAndSeparators(
      v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string encode(const Value& v, int indent) {
  return escapeHtmlAndSeparators(
      v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

void appendString(std::string& out, std::string_view s) {
  // Printable ASCII that needs no escape is written as it is; anything else goes through the
  // encoder, so both forms agree.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (!plain) {
    out += encode(Value(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

const Value* find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &it.value();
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
