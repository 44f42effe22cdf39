// Error texts of the four kinds, operating-system errors, and TRY's early return.
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "json.h"

namespace {

// Pairs an error with the exact text its fmt() must produce.
struct TextCase {
  error::Error err;
  const char* text;
};

TEST(ErrorTest, DisplayTexts) {
  // Only CoreGraphics code 1000 gets its own sentence; other codes show their number. I/O codes
  // print as 32-bit unsigned hex, so -1 becomes 0xffffffff.
  const TextCase cases[] = {
      {error::Error::message("confirm or revert the last change first"), "confirm or revert the last change first"},
      {error::Error::message(""), ""},
      {error::Error::not_available("CGSConfigureDisplayMode"), "not available on this macOS: CGSConfigureDisplayMode"},
      {error::Error::core_graphics(1000), "the system could not keep the setting"},
      {error::Error::core_graphics(1001), "CoreGraphics error 1001"},
      {error::Error::core_graphics(-1), "CoreGraphics error -1"},
      {error::Error::io(0), "I/O error 0x0"},
      {error::Error::io(255), "I/O error 0xff"},
      {error::Error::io(-536870212), "I/O error 0xe00002bc"},
      {error::Error::io(-1), "I/O error 0xffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.fmt(), c.text);
}

TEST(ErrorTest, OperatingSystemErrorKeepsNumber) {
  // The system's errno text is followed by the number; this expectation relies on ENOENT being 2.
  EXPECT_EQ(error::Error::from_errno(ENOENT).fmt(), "No such file or directory (os error 2)");
  // An error built from errno reports itself as the message kind.
  EXPECT_TRUE(error::Error::from_errno(EACCES).is_message());
}

TEST(ErrorTest, TextWithQuotesSurvivesAsJsonString) {
  auto e = error::Error::message("bad \"name\"\nline");
  // dump must escape the quotes and the newline in the formatted text.
  EXPECT_EQ(json::dump(json::Json(e.fmt())), "\"bad \\\"name\\\"\\nline\"");
}

Result<int> half(int x) {
  if (x % 2) return Err("odd");
  return x / 2;
}
Result<int> quarter(int x) {
  // TRY unwraps the value or returns the error at once; quarter(6) halves to 3, then fails with
  // "odd".
  int h = TRY(half(x));
  return TRY(half(h));
}

TEST(ErrorTest, TryReturnsFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().fmt(), "odd");
}

}  // namespace
