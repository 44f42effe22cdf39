/*
 * Writes JSON values as text with one float format, and reads them into typed results whose
 * refusal reasons form the argument errors. dump walks containers itself, so every nested
 * floating-point number goes through write_number_float. describe uses that writer too, so a
 * refusal shows a float as a reply would. The integer readers check both signed and unsigned
 * storage against the target's range, and the typed readers, check_record and read_variant build
 * on them and on invalid_type.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include "platform/base/strict_json.h"

namespace json {

// The float's shortest text is parsed back as a double, which gives the double nearest that
// decimal text: 0.1f becomes 0.1 instead of 0.10000000149011612.
Json f32(float x) {
  if (!std::isfinite(x)) return nullptr;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

Json f64(double x) {
  if (!std::isfinite(x)) return nullptr;
  return x;
}

namespace {

// Non-finite values are written as null so the text stays valid JSON.
void write_number_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  // "1e-07" -> "1e-7", "1e+20" -> "1e20".
  auto e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    // A floating-point value stays one when read back: 1 -> 1.0.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  out.append(text.substr(0, e + 1));
  size_t i = e + 1;
  if (text[i] == '-') {
    out += '-';
    ++i;
  } else if (text[i] == '+') {
    ++i;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text.substr(i));
}

// A negative indent gives compact text. Otherwise each member or element starts a line indented
// indent*depth spaces, and the closing bracket goes back to the parent's depth. Empty containers
// stay {} or [] on one line.
void write(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        // The library's dump escapes quotes and control characters in the key.
        out += Json(it.key()).dump();
        out += indent < 0 ? ":" : ": ";
        write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    // Written here rather than by the library, so nested floats follow the same exponent and ".0"
    // rules.
    case Json::value_t::number_float:
      write_number_float(out, v.get<double>());
      return;
    // Invalid UTF-8 in a string is replaced instead of making the library throw.
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string dump(const Json& v, int indent) {
  std::string out;
  out.reserve(128);
  write(out, v, indent, 0);
  return out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    // So 1.0 is named "floating point `1.0`", just as a reply would write it.
    case Json::value_t::number_float: {
      std::string s;
      write_number_float(s, v.get<double>());
      return "floating point `" + s + "`";
    }
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The library keeps a parsed non-negative integer as unsigned and a negative one as signed, so
// both are checked. With max 255, both 300 and -1 give "invalid value: integer `...`, expected
// u8", while 1.0 or "1" give the invalid-type reason.
Result<uint64_t> read_unsigned(const Json& v, uint64_t max, const char* type_name) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return Err("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name);
    return n;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0) return Err("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name);
    if (static_cast<uint64_t>(n) > max) return Err("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name);
    return static_cast<uint64_t>(n);
  }
  return Err(invalid_type(v, type_name));
}

// max must not be negative, because it is cast to unsigned here. An unsigned value above it, such
// as 3000000000 for i32, is refused before any signed conversion.
Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, const char* type_name) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(max)) return Err("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name);
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < min || n > max) return Err("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name);
    return n;
  }
  return Err(invalid_type(v, type_name));
}

Result<bool> Reader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<float> Reader<float>::read(const Json& v) {
  if (!v.is_number()) return Err(invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

Result<double> Reader<double>::read(const Json& v) {
  if (!v.is_number()) return Err(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::string> Reader<std::string>::read(const Json& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// The first element that is not a two-element array of u32 gives its reason, and nothing read so
// far is kept.
Result<Pairs> Reader<Pairs>::read(const Json& v) {
  if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
  Pairs out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_array()) return Err(invalid_type(item, "a tuple of size 2"));
    if (item.size() != 2) return Err("invalid length " + std::to_string(item.size()) + ", expected a tuple of size 2");
    uint32_t a = TRY(json::read<uint32_t>(item[0]));
    uint32_t b = TRY(json::read<uint32_t>(item[1]));
    out.emplace_back(a, b);
  }
  return out;
}

// Only the outer shape is checked; the caller reads the fields. An object passes with any keys.
// With fields 3 and needed 2, an array of 1 gives the "expected <type> with 3 elements" reason and
// an array of 4 gives the fewer-elements one.
Result<void> check_record(const Json& v, std::string_view type, size_t fields, size_t needed) {
  if (v.is_array()) {
    const std::string n = std::to_string(v.size());
    if (v.size() > fields) return Err("invalid length " + n + ", expected fewer elements in array");
    if (v.size() < needed) {
      return Err("invalid length " + n + ", expected " + std::string(type) + " with " + std::to_string(fields) +
                 " elements");
    }
    return {};
  }
  if (!v.is_object()) return Err(invalid_type(v, type));
  return {};
}

// The first entry of names equal to the name wins. The object's key is copied into storage owned
// by the calling thread, so the pointer stays valid to the end of the call and threads never share
// it.
Result<size_t> read_variant(const Json& v, const std::vector<std::string>& names) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = v.get_ptr<const std::string*>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    static thread_local std::string key;
    key = v.begin().key();
    name = &key;
  } else {
    return Err(invalid_type(v, "variant identifier"));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  std::string expected;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) expected += ", ";
    expected += "`" + names[i] + "`";
  }
  return Err("unknown variant `" + *name + "`, expected one of " + expected);
}

Result<Parsed> parse_strict(std::string_view text) {
  auto parsed = platform::strict_json::parse(text);
  if (!parsed) return Err(parsed.error());
  return std::move(*parsed);
}

}  // namespace json
