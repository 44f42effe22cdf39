// The simulated Mac's logs hold the latest entries only, so a program that
// runs for weeks under a stream of commands keeps its memory flat.
#include "platform/sim/call_log.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own count (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "commands.h"
#include "nightshift.h"
#include "platform/mac/osd_testing.h"
#include "platform/sim/screen_hooks.h"
#include "sys.h"
#include "support/sim_env.h"

namespace {

TEST(CappedLogTest, KeepsTheLatestAndCountsEveryEntry) {
  platform::CappedLog<int> log(3);
  EXPECT_EQ(log.newest(), std::nullopt);
  for (int i = 1; i <= 5; ++i) log.add(i);
  EXPECT_EQ(log.entries(), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(log.newest(), 5);
  EXPECT_EQ(log.added(), 5u);

  // The newest match is edited; one already dropped is not found.
  log.add(3);
  EXPECT_TRUE(log.edit_newest([](int v) { return v == 3; }, [](int& v) { v = 30; }));
  EXPECT_EQ(log.entries(), (std::vector<int>{4, 5, 30}));
  EXPECT_FALSE(log.edit_newest([](int v) { return v == 1; }, [](int& v) { v = 10; }));

  log.clear();
  EXPECT_EQ(log.entries(), std::vector<int>{});
  EXPECT_EQ(log.added(), 0u);
}

// Bytes the allocator has handed out and not had back.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;  // large blocks are mapped on their own
#endif
}

class LongStreamTest : public testing_support::SimTest {};

// The first thousand calls fill every log; the next two thousand must not
// add to what is held. Before the logs were capped, a "probe" kept about
// 270 bytes and a "night_status" about 250 for good.
TEST_F(LongStreamTest, CommandsCalledThousandsOfTimesHoldNoMoreMemory) {
  const struct {
    const char* command;
    std::function<void()> call;
  } cases[] = {
      {"probe", [] { (void)commands::probe(); }},
      {"night_status", [] { ASSERT_TRUE(nightshift::status()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    for (int i = 0; i < 1000; ++i) c.call();
    const size_t before = heap_in_use();
    for (int i = 0; i < 2000; ++i) c.call();
    const auto growth = static_cast<long>(heap_in_use()) - static_cast<long>(before);
    EXPECT_LT(growth, 2000 * 4) << growth << " bytes more held after 2000 calls";
  }
}

// The screen shows a request when the count it read last changes: the count
// goes on past the requests kept.
TEST_F(LongStreamTest, TheIndicatorCountsRequestsPastTheOnesKept) {
  platform::osd::plug_into_screen();
  for (uint32_t i = 1; i <= 4100; ++i) ASSERT_TRUE(sys::native_osd(1, 1, i % 17));
  const auto osd = platform::screen::sections()["osd"];
  EXPECT_EQ(osd["count"], 4100);
  EXPECT_EQ(osd["filled"], 4100 % 17);
  EXPECT_EQ(platform::osd::requests().size(), 4096u);
}

}  // namespace
