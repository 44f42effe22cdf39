// UTF-8 checks, lossy decoding and Unicode white space.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// valid reports whether the whole string is well-formed UTF-8. lossy keeps good sequences and
// replaces bad bytes with r, the replacement sequence.
TEST(Utf8Test, ValidAndLossy) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A correct lead followed by too few continuation bytes collapses into one r. Overlong forms,
  // surrogates and values past U+10FFFF give one r per byte, that is two, three and four.
  const Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80" "b", false, "a" + r + "b"},
      {"a cut sequence is one replacement", "b\xE2\x82", false, "b" + r},
      {"cut sequence before text", "\xF0\x9F\x98" "x", false, r + "x"},
      {"overlong form", "\xC0\x80", false, r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"byte never used", "\xFF", false, r},
  };
  // Every case checks both functions, so the validity verdict and the repair agree on the same
  // input.
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::valid(c.bytes), c.valid) << c.what;
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy) << c.what;
  }
}

// trim removes Unicode white space at both ends, including multi-byte spaces, but not a zero-width
// space. An invalid byte is kept as it is and only the ASCII space after it goes. An input of
// nothing but spaces trims to empty.
TEST(Utf8Test, UnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim(" \t\n15.5\r\n"), "15.5");
  EXPECT_EQ(utf8::trim("\xC2\xA0" "a b\xE3\x80\x80"), "a b");  // no-break space, ideographic space
  EXPECT_EQ(utf8::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // a zero-width space is not white space
  EXPECT_EQ(utf8::trim("\xFF "), "\xFF");
  EXPECT_EQ(utf8::trim("  "), "");
  // split_ws splits on runs of the same white space, including the multi-byte separator between
  // "auto" and "50". It drops empty pieces, so input made only of white space gives an empty
  // vector.
  EXPECT_EQ(utf8::split_ws("  set\tauto\xE2\x80\xA8" "50 "), (std::vector<std::string_view>{"set", "auto", "50"}));
  EXPECT_TRUE(utf8::split_ws(" \n").empty());
}

}  // namespace
