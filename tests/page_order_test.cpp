// The order of a page's calls: parking, the wait, refused numbers, forgetting.
#include "platform/shell/page_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::shell::PageOrder;
using std::chrono::milliseconds;

enum class Op { Arrive, Release, Expire, StreamOpen, StreamClose };

struct Step {
  Op op;
  std::string page;
  uint64_t seq;
  int64_t at_ms;
  std::string log;  // every call handed on so far, "page:seq" joined by spaces
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

class PageOrderTest : public ::testing::Test {
 protected:
  std::string log;
  void run(PageOrder& order, const Step& s) {
    const PageOrder::Time now = milliseconds(s.at_ms);
    std::vector<PageOrder::Call> calls;
    switch (s.op) {
      case Op::Arrive: {
        std::string name = s.page + ":" + std::to_string(s.seq);
        calls = order.arrive(s.page, s.seq, [this, name] { log += (log.empty() ? "" : " ") + name; }, now);
        break;
      }
      case Op::Release:
        calls = order.release(s.page, s.seq, now);
        break;
      case Op::Expire:
        calls = order.expire(now);
        break;
      case Op::StreamOpen:
        calls = order.stream_opened(s.page, now);
        break;
      case Op::StreamClose:
        calls = order.stream_closed(s.page);
        break;
    }
    for (auto& c : calls) c();
  }
};

TEST_F(PageOrderTest, CallsGoInTheirPagesOrder) {
  const std::vector<Case> cases = {
      {"in order", {{Op::Arrive, "p", 1, 0, "p:1"}, {Op::Arrive, "p", 2, 0, "p:1 p:2"}}},
      {"second first waits for the first",
       {{Op::Arrive, "p", 2, 0, ""}, {Op::Arrive, "p", 3, 1, ""}, {Op::Arrive, "p", 1, 2, "p:1 p:2 p:3"}}},
      {"a missing number holds the page for the whole wait, not longer",
       {{Op::Arrive, "p", 2, 0, ""}, {Op::Expire, "", 0, 1999, ""}, {Op::Expire, "", 0, 2000, "p:2"},
        {Op::Arrive, "p", 3, 2001, "p:2 p:3"}}},
      {"a call that comes after its wait ran out goes at once",
       {{Op::Arrive, "p", 2, 0, ""}, {Op::Expire, "", 0, 2000, "p:2"}, {Op::Arrive, "p", 1, 2100, "p:2 p:1"}}},
      {"a call whose wait ran out takes the earlier parked calls along, in order",
       {{Op::Arrive, "p", 3, 0, ""}, {Op::Arrive, "p", 2, 500, ""}, {Op::Expire, "", 0, 2000, "p:2 p:3"}}},
      {"a refused number lets the next call go",
       {{Op::Arrive, "p", 2, 0, ""}, {Op::Release, "p", 1, 1, "p:2"}}},
      {"a number refused before its turn is skipped when the turn comes",
       {{Op::Release, "p", 2, 0, ""}, {Op::Arrive, "p", 3, 0, ""}, {Op::Arrive, "p", 1, 1, "p:1 p:3"}}},
      {"pages do not wait for each other",
       {{Op::Arrive, "a", 2, 0, ""}, {Op::Arrive, "b", 1, 0, "b:1"}, {Op::Arrive, "a", 1, 0, "b:1 a:1 a:2"}}},
      {"a closed stream hands the parked calls on",
       {{Op::StreamOpen, "p", 0, 0, ""}, {Op::Arrive, "p", 3, 0, ""}, {Op::StreamClose, "p", 0, 1, "p:3"}}},
  };
  for (const auto& c : cases) {
    PageOrder order;
    log.clear();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      run(order, c.steps[i]);
      EXPECT_EQ(log, c.steps[i].log) << c.what << ", step " << i;
    }
  }
}

TEST_F(PageOrderTest, TheDeadlineIsTheEarliestParkedCalls) {
  PageOrder order;
  EXPECT_FALSE(order.next_deadline());
  order.arrive("a", 3, [] {}, milliseconds(100));
  order.arrive("b", 2, [] {}, milliseconds(50));
  EXPECT_EQ(order.next_deadline(), milliseconds(2050));
  EXPECT_EQ(order.parked(), 2u);
}

TEST_F(PageOrderTest, MemoryStaysBoundedHoweverManyPagesAClientInvents) {
  PageOrder order(PageOrder::Limits{.max_pages = 64});
  for (int i = 0; i < 10'000; ++i) order.arrive("page" + std::to_string(i), 1, [] {}, milliseconds(i));
  EXPECT_LE(order.pages(), 64u);
  // Numbers far ahead are not remembered one by one.
  for (uint64_t seq = 2; seq < 100'000; seq += 7) order.release("p", seq * 1000, milliseconds(0));
  EXPECT_LE(order.pages(), 64u);
}

TEST_F(PageOrderTest, PagesAreForgottenWhenUnusedUnlessTheirStreamIsOpen) {
  PageOrder order(PageOrder::Limits{.forget = milliseconds(60'000)});
  order.stream_opened("open", milliseconds(0));
  order.arrive("open", 1, [] {}, milliseconds(0));
  order.arrive("gone", 1, [] {}, milliseconds(0));
  order.expire(milliseconds(59'999));
  EXPECT_EQ(order.pages(), 2u);
  order.expire(milliseconds(60'000));
  EXPECT_EQ(order.pages(), 1u);
  // The page kept its place: its next call goes at once.
  bool ran = false;
  for (auto& c : order.arrive("open", 2, [&] { ran = true; }, milliseconds(70'000))) c();
  EXPECT_TRUE(ran);
  order.stream_closed("open");
  EXPECT_EQ(order.pages(), 0u);
}

}  // namespace
