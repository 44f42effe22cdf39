// The clock: virtual sleepers woken in deadline order, periodic loops, timed waits, saturating arithmetic.
#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

namespace {

namespace clk = platform::clock;
using namespace std::chrono_literals;

TEST(ClockTest, SleepersWakeInDeadlineOrderWhenTimeAdvances) {
  clk::use_virtual();
  std::mutex mu;
  std::vector<int> woke;
  for (int secs : {3, 1, 2}) {
    clk::spawn([&, secs] {
      clk::sleep_for(std::chrono::seconds(secs));
      std::lock_guard<std::mutex> g(mu);
      woke.push_back(secs);
    });
  }
  clk::settle();
  EXPECT_EQ(clk::parked_count(), 3);
  clk::advance(1500ms);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(woke, std::vector<int>({1}));
  }
  clk::advance(10s);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(woke, std::vector<int>({1, 2, 3}));
}

TEST(ClockTest, PeriodicLoopSeesEachDeadlineTime) {
  clk::use_virtual();
  const auto start = clk::now();
  std::mutex mu;
  std::vector<int64_t> ticks;
  clk::spawn([&] {
    for (int i = 0; i < 3; ++i) {
      clk::sleep_for(4s);
      std::lock_guard<std::mutex> g(mu);
      ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(clk::now() - start).count());
    }
  });
  clk::advance(20s);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(ticks, std::vector<int64_t>({4, 8, 12}));
}

TEST(ClockTest, TimedWaitEndsByNotifyOrDeadline) {
  clk::use_virtual();
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> result{-1};
  clk::spawn([&] {
    std::unique_lock<std::mutex> lock(mu);
    result = clk::wait_for(lock, cv, 5s, [&] { return flag; }) ? 1 : 0;
  });
  clk::advance(4s);
  EXPECT_EQ(result.load(), -1);
  clk::advance(2s);
  EXPECT_EQ(result.load(), 0);

  result = -1;
  clk::spawn([&] {
    std::unique_lock<std::mutex> lock(mu);
    result = clk::wait_for(lock, cv, 5s, [&] { return flag; }) ? 1 : 0;
  });
  clk::settle();
  {
    std::lock_guard<std::mutex> g(mu);
    flag = true;
  }
  clk::notify_all(cv);
  clk::settle();
  EXPECT_EQ(result.load(), 1);
}

// A thread on its way into a wait whose condition already holds goes on
// working at once: while it looks at its condition it is not parked, so
// settle() and advance() wait for what it does next. The first look is held
// open by real events to catch the moment.
TEST(ClockTest, AWaiterLookingAtItsConditionIsNotParked) {
  clk::use_virtual();
  std::mutex mu;
  std::condition_variable cv;
  std::promise<void> looking, go;
  std::shared_future<void> may_answer = go.get_future().share();
  std::atomic<bool> went_on{false};
  clk::spawn([&] {
    std::unique_lock<std::mutex> lock(mu);
    bool first = true;
    clk::wait_for(lock, cv, 5s, [&] {
      if (std::exchange(first, false)) {
        looking.set_value();
        may_answer.wait();
      }
      return true;
    });
    went_on = true;
  });
  looking.get_future().wait();
  EXPECT_EQ(clk::parked_count(), 0);
  go.set_value();
  clk::settle();
  EXPECT_TRUE(went_on.load());
  EXPECT_EQ(clk::parked_count(), 0);
}

TEST(ClockTest, SaturatingArithmetic) {
  EXPECT_EQ(clk::saturating_add(clk::Instant::max() - 1s, 10s), clk::Instant::max());
  EXPECT_EQ(clk::seconds_saturating(UINT64_MAX), clk::Duration::max());
  EXPECT_EQ(clk::seconds_saturating(12), std::chrono::seconds(12));
}

}  // namespace
