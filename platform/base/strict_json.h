// JSON parsing that refuses trailing text and reports every key given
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
// "[0,0,0,...]" would take about 14 MB. The repeats found cost memory in
// proportion to the text too (see Path).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::strict_json {

// The way down to a value from the outermost one, each step a member's key
// or an element's place in an array; empty for the outermost value.
// Paths that begin alike share that beginning: the repeats found deep under
// one long key, however many, hold one copy of it, so a text of repeats
// 64 levels down costs memory in proportion to its length, not to its
// length times its depth.
class Path {
 public:
  using Step = std::variant<std::string, size_t>;

  Path() = default;
  Path(std::initializer_list<Step> steps);

  // This path, one step further down.
  Path then(Step step) const;

  bool empty() const { return last_ == nullptr; }
  size_t size() const;
  // The first step (the outermost value's member or element); the path must
  // not be empty.
  const Step& front() const;
  std::vector<Step> steps() const;

  // Paths are equal when their steps are.
  bool operator==(const Path& other) const;

 private:
  struct Node;
  std::shared_ptr<const Node> last_;
};

// A key given again in one object, and where that object lies.
//   {"k":1,"k":2}        {path {},    key "k"}
//   {"":{"k":1,"k":2}}   {path {""},  key "k"}
//   [{"k":1,"k":2}]      {path {0},   key "k"}
struct Duplicate {
  using Step = Path::Step;
  Path path;
  std::string key;

  bool operator==(const Duplicate&) const = default;
};

struct Parsed {
  nlohmann::ordered_json value;
  // Every repeat, in the order of the text, at any depth: one entry each
  // time a key comes again in its object ({"k":1,"k":2,"k":3} gives two).
  std::vector<Duplicate> duplicates;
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
