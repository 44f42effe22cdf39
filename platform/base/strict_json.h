// JSON parsing that refuses trailing text and reports the first key given
// twice in one object (the generic parser keeps only one of them silently),
// and refuses nesting deeper than kMaxDepth before anything recursive (a
// copy, a dump) could run out of stack on it. The value is the one the
// library's parser gives (a repeated key keeps its first place and takes
// the last value), with its error texts, but an object of many members
// costs time in proportion to its size, not to its size squared.
// A NUL byte is a character like any other: the library's parser would take
// one outside a string for the end of the text and never read what follows
// it; here it is refused as any other stray character is, with the
// library's text ({"a":1} and a NUL: "... invalid literal; last read:
// '1}<U+0000>'; expected end of input"). Inside a string the library
// refuses it with its own text.
// A caller that takes text from outside can also bound the count of values:
// a parsed value takes 27 to 130 bytes however short its text (measured: a
// number in an array, a member with a long key), so a megabyte of
// "[0,0,0,...]" would take about 14 MB.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::strict_json {

// A key given twice in one object, and where that object lies: the way down
// to it from the outermost value, each step a member's key or an element's
// place in an array; empty when the object is the outermost value.
//   {"k":1,"k":2}        {path {},    key "k"}
//   {"":{"k":1,"k":2}}   {path {""},  key "k"}
//   [{"k":1,"k":2}]      {path {0},   key "k"}
struct Duplicate {
  using Step = std::variant<std::string, size_t>;
  std::vector<Step> path;
  std::string key;

  bool operator==(const Duplicate&) const = default;
};

struct Parsed {
  nlohmann::ordered_json value;
  std::optional<Duplicate> duplicate;  // the first one in the text
};

// Arrays and objects inside each other: far above any command's arguments.
inline constexpr size_t kMaxDepth = 64;

// Error text on malformed input: the parser's message,
// "nested deeper than 64 levels", or "more than N values" for text with more
// than `max_values` values (see values(); refused before anything is parsed).
std::expected<Parsed, std::string> parse(std::string_view text, size_t max_values = SIZE_MAX);

// The deepest nesting of arrays and objects in `text`, counted by a plain
// scan (no recursion, no allocation; strings skipped); stops counting past
// `limit`.
size_t depth(std::string_view text, size_t limit = kMaxDepth);

// The values in `text`: the outermost one, each element of an array and each
// member of an object (its key and value together), counted by the same kind
// of scan; stops counting past `limit`. {"a":[1,2]} holds 4.
size_t values(std::string_view text, size_t limit = SIZE_MAX);

}  // namespace platform::strict_json
