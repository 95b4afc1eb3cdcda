// JSON with the conventions the service and the configuration file share.
//
// Decoding: invalid UTF-8 in the input becomes U+FFFD; a record's fields are looked up by key with
// an exact match preferred, else without regard to ASCII letter case; absent keys and nulls leave
// the field as it was; a value of the wrong JSON type is an error; unknown keys are ignored. A
// document nests at most kMaxDepth arrays and objects, and anything after its one value (a NUL
// byte included) is an error. Given a Shape, parsing skips the members the reader does not use
// without building them, so input padded with unknown members costs no memory.
// Encoding: keys in the order they were inserted (build records as `Ordered`), "<", ">" and "&"
// written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped too, invalid UTF-8 replaced by
// U+FFFD.
//
// A record type T takes part in decoding by providing, in its own namespace,
//   Result<> fromJSON(const json::Value& object, T& out);
// which reads its fields with json::get. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace wendlo::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 64;

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string sanitizeUTF8(std::string_view s);

// The members of a document a reader uses. A shape applies alike to every element of an array;
// object members are matched by key as find() matches them.
class Shape {
 public:
  // Everything below is kept (free-form values, maps with arbitrary keys, scalars).
  static Shape all() { return Shape(); }
  // Only the named members are kept, each with its own shape.
  static Shape members(std::vector<std::pair<std::string, Shape>> m) {
    Shape s;
    s.all_ = false;
    s.members_ = std::move(m);
    return s;
  }

  bool keepsAll() const { return all_; }
  // The shape of member `key`, or nullptr when the reader does not use it.
  const Shape* member(std::string_view key) const;

 private:
  bool all_ = true;
  std::vector<std::pair<std::string, Shape>> members_;
};

// Parses a document. Errors have kind Decode. With a shape, object members it does not name are
// skipped while parsing (the result lacks them).
Result<Value> parse(std::string_view text, const Shape& shape = Shape::all());
// Like parse, but only the first value is read: whatever follows it is ignored.
Result<Value> parseFirst(std::string_view text, const Shape& shape = Shape::all());

// Encodes a value; indent < 0 gives the compact form, otherwise that many blanks per level.
std::string encode(const Ordered& v, int indent = -1);
std::string encode(const Value& v, int indent = -1);

// Appends `s` as a JSON string literal, written as encode() writes it.
void appendString(std::string& out, std::string_view s);

// The member for `key`: exact match first, else the first case-insensitive match; nullptr if none.
const Value* find(const Value& object, std::string_view key);

// The Go-style name of a JSON value's type ("string", "number", "bool", "array", "object").
std::string_view typeName(const Value& v);

Error typeError(const Value& v, std::string_view field, std::string_view want);

template <class T>
Result<> decodeValue(const Value& v, std::string_view field, T& out);

namespace detail {
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T, class C, class A>
struct isStringMap<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

template <class T>
Result<> decodeValue(const Value& v, std::string_view field, T& out) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(typeError(v, field, "string"));
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(typeError(v, field, "bool"));
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(typeError(v, field, "integer"));
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return fail(typeError(v, field, "integer"));
      out = static_cast<T>(i);
    } else {
      return fail(typeError(v, field, "integer"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return fail(typeError(v, field, "number"));
    out = v.get<T>();
  } else if constexpr (detail::isVector<T>::value) {
    if (!v.is_array()) return fail(typeError(v, field, "array"));
    T tmp;
    tmp.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type x{};
      if (auto r = decodeValue(e, field, x); !r) return r;
      tmp.push_back(std::move(x));
    }
    out = std::move(tmp);
  } else if constexpr (detail::isStringMap<T>::value) {
    if (!v.is_object()) return fail(typeError(v, field, "object"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type x{};
      if (auto r = decodeValue(it.value(), field, x); !r) return r;
      out[it.key()] = std::move(x);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else {
    if (!v.is_object()) return fail(typeError(v, field, "object"));
    return fromJSON(v, out);
  }
  return {};
}

// Reads member `key` of `object` into `out` (absent or null: unchanged).
template <class T>
Result<> get(const Value& object, std::string_view key, T& out) {
  const Value* v = find(object, key);
  if (!v) return {};
  return decodeValue(*v, key, out);
}

// Parses `text` and decodes the whole document into `out`.
template <class T>
Result<> decode(std::string_view text, T& out, const Shape& shape = Shape::all()) {
  auto v = parse(text, shape);
  if (!v) return fail(v.error());
  return decodeValue(*v, "", out);
}

}  // namespace wendlo::json
