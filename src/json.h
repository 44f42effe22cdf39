// JSON for replies, settings files and command arguments.
//
// Values are nlohmann::ordered_json, so keys keep the order they were added
// in. Writing:
//   dump(v)           compact text, for command replies
//   dump(v, 2)        two-space indented text, for settings files
//   f32(x)            a 32-bit float as the double whose shortest text is the
//                     float's shortest text (0.1f writes as 0.1); non-finite
//                     values become null
// Floating-point numbers are written in their shortest round-trip form with
// a plain exponent ("1e-7", not "1e-07"); a whole number keeps its ".0".
//
// Reading (typed, with the reasons that argument errors carry):
//   read<T>(value)    T is bool, uint8_t..uint64_t, int32_t, int64_t, float,
//                     double, std::string, Pairs, std::optional<T>
//   reasons look like "invalid type: string \"1\", expected u32" and
//   "invalid value: integer `256`, expected u8".
//   parse_strict(text) refuses trailing text and reports every key that
//   appears again in its object.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/base/strict_json.h"

namespace json {

using Json = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

Json f32(float x);
Json f64(double x);
template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string dump(const Json& v, int indent = -1);

// How a JSON value is named in a type error: "integer `5`", "string \"a\"",
// "map", "sequence", "null", "boolean `true`", "floating point `1.5`".
std::string describe(const Json& v);
// "invalid type: <describe(v)>, expected <expected>".
std::string invalid_type(const Json& v, std::string_view expected);

// Parse outcome of parse_strict: the value, plus every key given again in
// its object and where that object lies (platform/base/strict_json.h).
using Parsed = platform::strict_json::Parsed;
Result<Parsed> parse_strict(std::string_view text);

template <typename T>
struct Reader;  // specialised below

template <typename T>
Result<T> read(const Json& v) {
  return Reader<T>::read(v);
}

// Integer readers.
Result<uint64_t> read_unsigned(const Json& v, uint64_t max, const char* type_name);
Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, const char* type_name);

#define JSON_UNSIGNED_READER(T, NAME)                                  \
  template <>                                                          \
  struct Reader<T> {                                                   \
    static Result<T> read(const Json& v) {                             \
      auto r = read_unsigned(v, std::numeric_limits<T>::max(), NAME);  \
      if (!r) return std::unexpected(std::move(r).error());            \
      return static_cast<T>(*r);                                       \
    }                                                                  \
  };
JSON_UNSIGNED_READER(uint8_t, "u8")
JSON_UNSIGNED_READER(uint16_t, "u16")
JSON_UNSIGNED_READER(uint32_t, "u32")
JSON_UNSIGNED_READER(uint64_t, "u64")
#undef JSON_UNSIGNED_READER

template <>
struct Reader<int32_t> {
  static Result<int32_t> read(const Json& v) {
    auto r = read_signed(v, INT32_MIN, INT32_MAX, "i32");
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<int32_t>(*r);
  }
};
template <>
struct Reader<int64_t> {
  static Result<int64_t> read(const Json& v) { return read_signed(v, INT64_MIN, INT64_MAX, "i64"); }
};
template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v);
};
template <>
struct Reader<float> {
  static Result<float> read(const Json& v);
};
template <>
struct Reader<double> {
  static Result<double> read(const Json& v);
};
template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v);
};
template <>
struct Reader<Pairs> {
  static Result<Pairs> read(const Json& v);
};
template <typename T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Reader<T>::read(v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

// Reads field `key` of object `obj` for a record reader: absent gives
// `fallback`; present must parse as T.
template <typename T>
Result<T> field_or(const Json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return read<T>(*it);
}
// Reads a required field: absent is "missing field `key`".
template <typename T>
Result<T> field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Err(std::string("missing field `") + key + "`");
  return read<T>(*it);
}

// Reads a named choice: a string, or an object whose only key is the name
// with the value null. Returns the index into `names`. Other strings give
// "unknown variant `x`, expected one of `a`, `b`"; other values give
// "invalid type: ..., expected variant identifier".
Result<size_t> read_variant(const Json& v, const std::vector<std::string>& names);

// Checks the outer form of a record that may be written as an object or as
// an array of its `fields` fields in order, of which the first `needed` must
// be there: "invalid type: ..., expected <type>", "invalid length 2,
// expected <type> with 3 elements", "invalid length 5, expected fewer
// elements in array".
Result<void> check_record(const Json& v, std::string_view type, size_t fields, size_t needed);

}  // namespace json
