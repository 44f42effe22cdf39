// Thread names: the calling thread is named and long names are cut at fifteen bytes.
#include "platform/base/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadNameTest, NamesTheCallingThreadAndCutsLongNamesAtFifteenBytes) {
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {"sampler", "sampler"},
      {"exactly-15-char", "exactly-15-char"},
      // The system refuses a longer name outright; cut, it is still set.
      {"automatic-brightness", "automatic-brigh"},
  };
  for (const auto& c : cases) {
    std::string seen;
    std::thread([&] {
      platform::name_this_thread(c.given);
      seen = platform::this_thread_name();
    }).join();
    EXPECT_EQ(seen, c.kept) << c.given;
  }
  // Only the calling thread is named.
  platform::name_this_thread("test-main");
  std::thread([] { platform::name_this_thread("other"); }).join();
  EXPECT_EQ(platform::this_thread_name(), "test-main");
}

}  // namespace
