// Strict JSON parsing: the value and the error texts of the library's own
// parser, a NUL byte wherever it stands, every repeated key and the way
// to its object, objects of many members, and the plain scans that bound a
// text before it is parsed.
#include "platform/base/strict_json.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace platform::strict_json {

// A report in a failure message: {path ["", 0], key "k"}.
void PrintTo(const Duplicate& d, std::ostream* os) {
  *os << "{path [";
  const auto steps = d.path.steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i) *os << ", ";
    if (const auto* key = std::get_if<std::string>(&steps[i])) {
      *os << '"' << *key << '"';
    } else {
      *os << std::get<size_t>(steps[i]);
    }
  }
  *os << "], key \"" << d.key << "\"}";
}

}  // namespace platform::strict_json

namespace {

namespace sj = platform::strict_json;
using namespace std::string_literals;
using Json = nlohmann::ordered_json;

// What the library's parser makes of `text`: its value, or its error text.
std::string library(const std::string& text) {
  try {
    return Json::parse(text).dump();
  } catch (const Json::exception& e) {
    return e.what();
  }
}

std::string strict(const std::string& text) {
  auto parsed = sj::parse(text);
  return parsed ? parsed->value.dump() : parsed.error();
}

TEST(StrictJsonTest, GivesTheLibrarysValueAndErrorTexts) {
  const char* texts[] = {
      "null", "true", " 12 ", "-3", "18446744073709551615", "1.5e3", "\"t\\u00e9xt\"",
      R"({"b": 1, "a": [true, {"c": null, "d": [[], {}]}], "e": {}})",
      R"([{"x": 1}, {"x": 2, "y": [1, 2, 3]}])",
      // A repeated key keeps its first place and takes the last value.
      R"({"a": 1, "b": 2, "a": {"z": [3]}})",
      "", "{", "{} x", "[1,]", "{\"a\" 1}", "1e999", "\"\xff\"", "tru", "{\"a\": 1,}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(strict(text), library(text));
  }
  EXPECT_EQ(strict(R"({"a": 1, "b": 2, "a": 3})"), R"({"a":3,"b":2})");
}

// The library's parser takes a NUL outside a string for the end of the
// text and ignores what follows; here it is a stray character like any
// other, wherever it stands ("last read" is the library's: the tokens it
// read since the last string or number). Inside a string the library
// refuses it with its own text.
TEST(StrictJsonTest, ANulByteIsAStrayCharacterWhereverItStands) {
  const std::string at = "[json.exception.parse_error.101] parse error at line ";
  const std::string stray = ": syntax error while parsing value - invalid literal; last read: '";
  const std::string unescaped = "invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"";
  const struct {
    const char* what;
    std::string text;
    std::string error;
    bool in_string;
  } cases[] = {
      {"at the start", "\0{\"a\":1}"s, at + "1, column 1" + stray + "<U+0000>'", false},
      {"alone", "\0"s, at + "1, column 1" + stray + "<U+0000>'", false},
      {"between tokens", "{\"a\":\0 1}"s, at + "1, column 6" + stray + "\"a\":<U+0000>'", false},
      {"inside a literal", "[tr\0ue]"s, at + "1, column 4" + stray + "[tr<U+0000>'", false},
      {"after a complete value, before more", "{\"a\":1}\0{\"x\":1}"s,
       at + "1, column 8" + stray + "1}<U+0000>'; expected end of input", false},
      {"trailing alone", "{\"a\":1}\0"s, at + "1, column 8" + stray + "1}<U+0000>'; expected end of input", false},
      {"after a number", "1\0"s, at + "1, column 2" + stray + "1<U+0000>'; expected end of input", false},
      {"after white space", "{\"a\":1} \n\t\0"s,
       at + "2, column 2" + stray + "1} <U+000A><U+0009><U+0000>'; expected end of input", false},
      {"inside a string", "{\"a\":\"x\0y\"}"s,
       at + "1, column 8: syntax error while parsing value - " + unescaped + "x<U+0000>'", true},
      {"inside a key", "{\"a\0\":1}"s,
       at + "1, column 4: syntax error while parsing object key - " + unescaped + "a<U+0000>'; expected string literal",
       true},
      {"inside a string, after an escaped quote", "[\"\\\"\0\"]"s,
       at + "1, column 5: syntax error while parsing value - " + unescaped + "\\\"<U+0000>'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(strict(c.text), c.error);
    if (c.in_string) {
      EXPECT_EQ(strict(c.text), library(c.text));
    }
  }
}

TEST(StrictJsonTest, ReportsEveryRepeatedKeyWithTheWayToItsObject) {
  using D = sj::Duplicate;
  struct Case {
    const char* text;
    std::vector<D> duplicates;  // in the order of the text
  };
  const Case cases[] = {
      {R"({"a": 1, "b": 2})", {}},
      {R"({"a": 1, "a": 2, "b": 3, "b": 4})", {D{{}, "a"}, D{{}, "b"}}},
      // A third time is another repeat.
      {R"({"a": 1, "a": 2, "a": 3})", {D{{}, "a"}, D{{}, "a"}}},
      // Deeper after shallower, shallower after deeper.
      {R"({"k": {"w": 1, "w": 2}, "a": 1, "a": 2})", {D{{"k"}, "w"}, D{{}, "a"}}},
      {R"({"zz": 0, "zz": 0, "height": 1, "height": 2})", {D{{}, "zz"}, D{{}, "height"}}},
      {R"({"k": [{"w": 1}, {"w": 2}], "j": {"x": {"y": 1, "y": 2}}})", {D{{"j", "x"}, "y"}}},
      // Keys of different objects never clash.
      {R"({"a": {"a": {"a": 1}}, "b": {"a": 2}})", {}},
      // The same key at the top, under the key "" and in an array: three places.
      {R"({"k": 1, "k": 2})", {D{{}, "k"}}},
      {R"({"": {"k": 1, "k": 2}})", {D{{""}, "k"}}},
      {R"([{"k": 1, "k": 2}])", {D{{size_t{0}}, "k"}}},
      // Every step of the way, keys and places in arrays.
      {R"({"a": [1, {"b": {}}, [{"c": 0, "c": 0}]]})", {D{{"a", size_t{2}, size_t{0}}, "c"}}},
      // The repeated member's value is an object with repeats of its own:
      // the way into it is the member's key (it keeps its first place).
      {R"({"x": {"y": [{"z": 1, "z": 2}]}, "x": {"y": 1, "y": 2}})",
       {D{{"x", "y", size_t{0}}, "z"}, D{{}, "x"}, D{{"x"}, "y"}}},
      // A map-shaped settings file: a top-level repeat, then one inside the
      // entry that replaces the first.
      {R"({"4173-40992-0": [], "4173-40992-0": [{"name": "Evil", "name": "Work"}]})",
       {D{{}, "4173-40992-0"}, D{{"4173-40992-0", size_t{0}}, "name"}}},
      // Sibling objects of one array, and objects that open and close
      // between repeats.
      {R"([{"a": 1, "a": 2}, {}, {"b": {"c": 1}, "a": 1, "a": 2}, [[{"d": 1, "d": 2}]]])",
       {D{{size_t{0}}, "a"}, D{{size_t{2}}, "a"}, D{{size_t{3}, size_t{0}, size_t{0}}, "d"}}},
      // Repeats that share the way down, each at its own depth.
      {R"({"p": {"q": {"r": 1, "r": 2}, "s": 1, "s": 2, "q2": {"t": [{"u": 1, "u": 2}]}}})",
       {D{{"p", "q"}, "r"}, D{{"p"}, "s"}, D{{"p", "q2", "t", size_t{0}}, "u"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = sj::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->duplicates, c.duplicates);
  }
}

TEST(StrictJsonTest, ARepeatAtTheDeepestLevelIsFound) {
  // 63 arrays, then an object: 64 levels, the deepest allowed.
  const std::string text = std::string(63, '[') + R"({"k": 1, "k": 2})" + std::string(63, ']');
  auto parsed = sj::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->duplicates.size(), 1u);
  EXPECT_EQ(parsed->duplicates[0].path.steps(), std::vector<sj::Path::Step>(63, size_t{0}));
  EXPECT_EQ(parsed->duplicates[0].key, "k");
}

// Many repeats deep under a long key share the way down to them: the key is
// kept once, not once per repeat (1 MiB of such text, a 500 KB key and
// 30000 repeats, would otherwise take some 15 GB).
TEST(StrictJsonTest, RepeatsUnderALongKeyShareTheWayDownToThem) {
  const std::string long_key(1000, 'k');
  std::string text = "{\"" + long_key + "\": [";
  constexpr size_t kObjects = 1000;
  for (size_t i = 0; i < kObjects; ++i) text += std::string(i ? "," : "") + R"({"a":0,"a":1})";
  text += "]}";
  auto parsed = sj::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& repeats = parsed->duplicates;
  ASSERT_EQ(repeats.size(), kObjects);
  EXPECT_EQ(repeats.back(), (sj::Duplicate{{long_key, kObjects - 1}, "a"}));
  // The first step of every path is the same one, not a copy of it.
  for (const auto& repeat : repeats) ASSERT_EQ(&repeat.path.front(), &repeats.front().path.front());
}

TEST(StrictJsonTest, PathsCompareByTheirSteps) {
  const sj::Path built = sj::Path().then("a").then(size_t{2});
  EXPECT_EQ(built, (sj::Path{"a", size_t{2}}));
  EXPECT_NE(built, (sj::Path{"a", size_t{3}}));
  EXPECT_NE(built, (sj::Path{"b", size_t{2}}));
  EXPECT_NE(built, (sj::Path{"a"}));
  EXPECT_NE(built, sj::Path());
  // A key that reads like a place is a key.
  EXPECT_NE((sj::Path{"0"}), (sj::Path{size_t{0}}));
  EXPECT_EQ(built.size(), 2u);
  EXPECT_EQ(built.front(), sj::Path::Step("a"));
  EXPECT_TRUE(sj::Path().empty());
  EXPECT_TRUE(sj::Path{}.steps().empty());
}

// An object of many members keeps them all, in order. (The library's own
// parser searches the object for each key: this many took seconds.)
TEST(StrictJsonTest, AnObjectOfManyMembersKeepsThemInOrder) {
  constexpr int kMembers = 100000;
  std::string text = "{";
  for (int i = kMembers - 1; i >= 0; --i) text += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"7\":-7}";
  auto parsed = sj::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  const Json& v = parsed->value;
  ASSERT_EQ(v.size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(v.begin().key(), std::to_string(kMembers - 1));
  EXPECT_EQ((--v.end()).key(), "0");
  EXPECT_EQ(v["7"], -7);
  EXPECT_EQ(v["12345"], 12345);
  EXPECT_EQ(parsed->duplicates, std::vector<sj::Duplicate>{(sj::Duplicate{{}, "7"})});
}

using platform::strict_json::parse;
using platform::strict_json::values;

// "[0,0,...]" with `n` elements.
std::string zeros(size_t n) {
  std::string s = "[0";
  for (size_t i = 1; i < n; ++i) s += ",0";
  return s + "]";
}

TEST(StrictJsonTest, ValuesCountsElementsAndMembersOutsideStrings) {
  const struct {
    std::string text;
    size_t values;
  } cases[] = {
      {"", 0},
      {" \n\t", 0},
      {"7", 1},
      {"\"a,b\"", 1},
      {"[]", 1},
      {"{ }", 1},
      {"[ 1 ]", 2},
      {"[1,2,3]", 4},
      {"{\"a\":[1,2]}", 4},
      {"[[],{},[[]]]", 5},
      {"{\"a,[{\":\"]},\\\"\",\"b\":{\"c\":null}}", 4},  // commas and brackets in keys and values are text
      {" [ [ 1 , 2 ] , { \"k\" : 3 } ] ", 6},
      {zeros(10000), 10001},
      {"[1,\0 2]\0[3]"s, 4},  // a NUL hides nothing
  };
  for (const auto& c : cases) EXPECT_EQ(values(c.text), c.values) << c.text.substr(0, 40);
  // Counting stops past the limit.
  EXPECT_EQ(values(zeros(100000), 10), 11u);
}

TEST(StrictJsonTest, MoreValuesThanAskedAreRefusedBeforeParsing) {
  const std::string at_limit = "{\"a\":" + zeros(9998) + "}";  // 1 + 1 + 9998
  ASSERT_EQ(values(at_limit), 10000u);
  auto ok = parse(at_limit, 10000);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->value["a"].size(), 9998u);

  const std::string over = "{\"a\":" + zeros(9999) + "}";
  EXPECT_EQ(parse(over, 10000).error(), "more than 10000 values");
  // Malformed past the limit: the limit is what is reported, nothing parsed.
  EXPECT_EQ(parse(over + "}", 10000).error(), "more than 10000 values");
  // Without a bound, as for settings files, the same text parses.
  EXPECT_TRUE(parse(over));
  // Nesting is judged first.
  EXPECT_EQ(parse(std::string(65, '[') + std::string(65, ']'), 1).error(), "nested deeper than 64 levels");
  // Neither bound stops at a NUL.
  EXPECT_EQ(parse("{}\0"s + std::string(65, '['), 1000).error(), "nested deeper than 64 levels");
  EXPECT_EQ(parse("{}\0"s + zeros(20), 10).error(), "more than 10 values");
}

}  // namespace
