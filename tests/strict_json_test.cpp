// Strict JSON parsing: the value and the error texts of the library's own
// parser, the first repeated key, objects of many members, and the plain
// scans that bound a text before it is parsed.
#include "platform/base/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace sj = platform::strict_json;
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

TEST(StrictJsonTest, ReportsTheFirstRepeatedKeyWithItsTopLevelKey) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> duplicate;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": 2})", std::nullopt},
      {R"({"a": 1, "a": 2, "b": 3, "b": 4})", std::make_pair("", "a")},
      {R"({"k": {"w": 1, "w": 2}, "a": 1, "a": 2})", std::make_pair("k", "w")},
      {R"({"k": [{"w": 1}, {"w": 2}], "j": {"x": {"y": 1, "y": 2}}})", std::make_pair("j", "y")},
      // Keys of different objects never clash.
      {R"({"a": {"a": {"a": 1}}, "b": {"a": 2}})", std::nullopt},
      {R"([{"a": 1, "a": 2}])", std::make_pair("", "a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = sj::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->duplicate, c.duplicate);
  }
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
  EXPECT_EQ(parsed->duplicate, std::make_pair(std::string(), std::string("7")));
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
}

}  // namespace
