// JSON: shortest float text, key order, typed reading reasons, variants and strict parsing.
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using json::Json;

// Floats print as the shortest text that reads back to the same float: 1/3 gives 0.33333334, and
// whole values keep ".0" (100.0, 0.0). NaN and both infinities print as null.
TEST(JsonTest, FloatRepliesUseShortestText) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},
      {100.0f, "100.0"},
      {0.0f, "0.0"},
      {3e38f, "3e38"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(json::f32(c.value)), c.text) << c.text;
}

// Keys come out in insertion order, not sorted. An indent of 2 puts each member and array element
// on its own line, while an empty object stays "{}".
TEST(JsonTest, CompactAndIndentedKeepKeyOrder) {
  Json v;
  v["z"] = 1;
  v["a"] = json::f32(0.5f);
  v["list"] = Json::array({1, 2});
  v["empty"] = Json::object();
  EXPECT_EQ(json::dump(v), "{\"z\":1,\"a\":0.5,\"list\":[1,2],\"empty\":{}}");
  EXPECT_EQ(json::dump(v, 2), "{\n  \"z\": 1,\n  \"a\": 0.5,\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}");
}

struct ReadCase {
  const char* input;
  const char* type;
  const char* reason;  // nullptr = accepted
};

// Returns "" when the read succeeds, otherwise the formatted reason.
template <typename T>
std::string reason_of(const Json& v) {
  auto r = json::read<T>(v);
  return r ? "" : r.error().fmt();
}

// Maps a type name to a reader. An unknown name returns "unknown type", which matches no expected
// reason and so fails the row.
std::string read_as(const char* type, const Json& v) {
  std::string t = type;
  if (t == "u8") return reason_of<uint8_t>(v);
  if (t == "u16") return reason_of<uint16_t>(v);
  if (t == "u32") return reason_of<uint32_t>(v);
  if (t == "u64") return reason_of<uint64_t>(v);
  if (t == "i32") return reason_of<int32_t>(v);
  if (t == "f32") return reason_of<float>(v);
  if (t == "bool") return reason_of<bool>(v);
  if (t == "text") return reason_of<std::string>(v);
  if (t == "pairs") return reason_of<json::Pairs>(v);
  if (t == "opt u8") return reason_of<std::optional<uint8_t>>(v);
  return "unknown type";
}

// Whole-valued floats are still refused by integer readers: "1.0" fails, and "1e3" is reported as
// floating point 1000.0. Out-of-range integers are "invalid value" rather than "invalid type". The
// integer 7 is accepted as f32.
TEST(JsonTest, TypedReadingReasons) {
  const ReadCase cases[] = {
      {"255", "u8", nullptr},
      {"256", "u8", "invalid value: integer `256`, expected u8"},
      {"-1", "u32", "invalid value: integer `-1`, expected u32"},
      {"1.5", "u32", "invalid type: floating point `1.5`, expected u32"},
      {"1.0", "u32", "invalid type: floating point `1.0`, expected u32"},
      {"1e3", "u32", "invalid type: floating point `1000.0`, expected u32"},
      {"\"1\"", "u32", "invalid type: string \"1\", expected u32"},
      {"null", "u32", "invalid type: null, expected u32"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "u64", nullptr},
      {"-2147483649", "i32", "invalid value: integer `-2147483649`, expected i32"},
      {"-5", "i32", nullptr},
      {"7", "f32", nullptr},
      {"true", "f32", "invalid type: boolean `true`, expected f32"},
      {"1", "bool", "invalid type: integer `1`, expected a boolean"},
      {"[]", "text", "invalid type: sequence, expected a string"},
      {"{}", "text", "invalid type: map, expected a string"},
      {"[[1920,1080],[2560,1440]]", "pairs", nullptr},
      {"[[1920]]", "pairs", "invalid length 1, expected a tuple of size 2"},
      {"[[1920,-1]]", "pairs", "invalid value: integer `-1`, expected u32"},
      {"null", "opt u8", nullptr},
      {"300", "opt u8", "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) {
    std::string got = read_as(c.type, Json::parse(c.input));
    EXPECT_EQ(got, c.reason ? c.reason : "") << c.input << " as " << c.type;
  }
}

// A name matches only in exact case and gives its index in `names`: "dock" is 1. A one-key object
// whose value is null also counts, so {"hidden":null} is 3. Non-strings, and objects whose value
// is not null, are refused.
TEST(JsonTest, VariantsAcceptStringOrUnitObject) {
  const std::vector<std::string> names = {"both", "dock", "menubar", "hidden"};
  EXPECT_EQ(json::read_variant(Json("dock"), names).value(), 1u);
  EXPECT_EQ(json::read_variant(Json::parse(R"({"hidden":null})"), names).value(), 3u);
  EXPECT_EQ(json::read_variant(Json("Dock"), names).error().fmt(),
            "unknown variant `Dock`, expected one of `both`, `dock`, `menubar`, `hidden`");
  EXPECT_EQ(json::read_variant(Json(3), names).error().fmt(), "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(json::read_variant(Json::parse(R"({"dock":1})"), names).error().fmt(),
            "invalid type: map, expected variant identifier");
}

// Each repeat is recorded as the path of enclosing keys plus the repeated key, and a top-level
// repeat has an empty path. Whitespace around the value is allowed, but trailing text or an
// unclosed object makes the parse fail.
TEST(JsonTest, StrictParseFindsDuplicatesAndTrailingText) {
  auto p = json::parse_strict(R"({"config":{"enabled":true,"enabled":false},"x":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->duplicates, (std::vector<platform::strict_json::Duplicate>{{{"config"}, "enabled"}}));

  auto top = json::parse_strict(R"({"a":1,"a":2})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->duplicates, (std::vector<platform::strict_json::Duplicate>{{{}, "a"}}));

  EXPECT_FALSE(json::parse_strict("{} x"));
  EXPECT_FALSE(json::parse_strict("{"));
  EXPECT_TRUE(json::parse_strict("  {\"a\": [1, 2]}  \n"));
}

}  // namespace
