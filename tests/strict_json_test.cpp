// Strict JSON: the plain scans that bound a text before it is parsed.
#include "platform/base/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
