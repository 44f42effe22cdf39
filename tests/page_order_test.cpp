// The order of a page's calls: parking, the wait, refused and gone numbers, forgetting.
#include "platform/shell/page_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::shell::PageOrder;
using std::chrono::milliseconds;

enum class Op { Arrive, Release, GiveUp, Expire, StreamOpen, StreamClose };

struct Step {
  Op op;
  std::string page;
  uint64_t seq;
  int64_t at_ms;
  std::string log;  // every call handed on so far, "page:seq" joined by spaces
  std::string gone = "";  // GiveUp: the numbers the page names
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
      case Op::GiveUp:
        calls = order.give_up(s.page, s.gone, now);
        break;
      case Op::Expire:
        calls = order.expire(now);
        break;
      case Op::StreamOpen:
        calls = order.stream_opened(s.page, now);
        break;
      case Op::StreamClose:
        calls = order.stream_closed(s.page, now);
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
      {"a number the page names as gone lets the next call go",
       {{Op::Arrive, "p", 2, 0, ""}, {Op::GiveUp, "p", 0, 1, "p:2", "1"}}},
      {"a gone number is skipped in its turn, not before",
       {{Op::GiveUp, "p", 0, 0, "", "2"}, {Op::Arrive, "p", 3, 0, ""}, {Op::Arrive, "p", 1, 1, "p:1 p:3"}}},
      {"a call named gone that came after all runs in its turn",
       {{Op::Arrive, "p", 3, 0, ""}, {Op::Arrive, "p", 2, 0, ""}, {Op::GiveUp, "p", 0, 1, "", "2"},
        {Op::Arrive, "p", 1, 2, "p:1 p:2 p:3"}}},
      {"text in the gone list that is not a number is skipped",
       {{Op::Arrive, "p", 4, 0, ""}, {Op::GiveUp, "p", 0, 1, "", "x,1,-2,2.5,,0,2 "},
        {Op::GiveUp, "p", 0, 2, "p:4", "2,3"}}},
      {"gone numbers of another page do not count",
       {{Op::Arrive, "p", 2, 0, ""}, {Op::GiveUp, "q", 0, 1, "", "1"}, {Op::Expire, "", 0, 2000, "p:2"}}},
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

// A panel that tells its window its height three times (0, 475, then 132):
// however the calls travel, the newest height is the one that stays, and a
// number that never comes holds the rest for the wait at most, or not at all
// once the page names it as gone.
TEST_F(PageOrderTest, HeightsSentOutOfOrderEndWithTheNewest) {
  const std::vector<int> heights = {0, 475, 132};
  struct Lost {
    const char* what;
    std::optional<uint64_t> seq;  // the call that never arrives
    bool named_gone;              // the page names it as gone with its next call
  };
  const std::vector<Lost> losses = {{"none lost", std::nullopt, false},
                                    {"the first lost", 1, false},
                                    {"the second lost", 2, false},
                                    {"the second lost and named gone", 2, true}};
  for (const auto& lost : losses) {
    std::vector<uint64_t> arrival = {1, 2, 3};
    do {
      PageOrder order;
      int height = -1;
      std::vector<uint64_t> ran;
      int64_t at = 0;
      auto take = [&](std::vector<PageOrder::Call> calls) {
        for (auto& c : calls) c();
      };
      for (uint64_t seq : arrival) {
        at += 10;
        if (lost.seq == seq) continue;
        if (lost.named_gone && seq > *lost.seq) take(order.give_up("quick", std::to_string(*lost.seq), milliseconds(at)));
        take(order.arrive("quick", seq, [&, seq] {
          height = heights[seq - 1];
          ran.push_back(seq);
        }, milliseconds(at)));
      }
      const std::string where = std::string(lost.what) + ", arrival " + std::to_string(arrival[0]) +
                                std::to_string(arrival[1]) + std::to_string(arrival[2]);
      if (!lost.seq || lost.named_gone) {
        EXPECT_EQ(order.parked(), 0u) << where << ": nothing waits";
      }
      take(order.expire(milliseconds(at + 2000)));
      EXPECT_EQ(height, 132) << where;
      EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end())) << where;
      EXPECT_EQ(order.parked(), 0u) << where;
    } while (std::next_permutation(arrival.begin(), arrival.end()));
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

// Past the cap a new page pushes out the least recently used page that has
// neither parked calls nor an open stream; a page whose stream is open keeps
// its place (and its next number) however many ids are invented.
TEST_F(PageOrderTest, APageWithAnOpenStreamSurvivesTheCap) {
  PageOrder order(PageOrder::Limits{.max_pages = 4});
  run(order, {Op::StreamOpen, "live", 0, 0, ""});
  run(order, {Op::Arrive, "live", 1, 0, "live:1"});
  run(order, {Op::Arrive, "quiet", 1, 1, "live:1 quiet:1"});
  for (int i = 0; i < 100; ++i) order.arrive("invented" + std::to_string(i), 1, [] {}, milliseconds(2 + i));
  EXPECT_EQ(order.pages(), 4u);
  run(order, {Op::Arrive, "live", 2, 200, "live:1 quiet:1 live:2"});
  // The quiet page made way: it starts again at 1, so its call 2 waits.
  run(order, {Op::Arrive, "quiet", 2, 200, "live:1 quiet:1 live:2"});
  // When every page has a stream open, none makes way: the open streams
  // bound them.
  PageOrder streams(PageOrder::Limits{.max_pages = 2});
  for (const char* page : {"a", "b", "c"}) streams.stream_opened(page, milliseconds(0));
  EXPECT_EQ(streams.pages(), 3u);
  for (const char* page : {"a", "b", "c"}) streams.stream_closed(page, milliseconds(1));
  // Closed, they are unused pages again: the next new one pushes out the
  // least recently used down to the cap.
  streams.arrive("d", 1, [] {}, milliseconds(2));
  EXPECT_EQ(streams.pages(), 2u);
}

// What needs nothing remembered makes no page: an id over the bound (its
// call goes on unordered), a number behind the page's turn or past the
// window, a gone list without a number, the close of an unknown stream.
TEST_F(PageOrderTest, WhatNeedsNoRememberingMakesNoPage) {
  const std::string longest(PageOrder::kMaxIdBytes, 'p');
  const std::string too_long = longest + "p";
  struct Case {
    const char* what;
    Step step;
    size_t pages;
  };
  const Case cases[] = {
      {"a call of an id over the bound goes on", {Op::Arrive, too_long, 2, 0, too_long + ":2"}, 0},
      {"a refused number of an id over the bound", {Op::Release, too_long, 1, 0, ""}, 0},
      {"gone numbers of an id over the bound", {Op::GiveUp, too_long, 0, 0, "", "1,2"}, 0},
      {"the stream of an id over the bound", {Op::StreamOpen, too_long, 0, 0, ""}, 0},
      {"a refused number past the window", {Op::Release, "p", 1026, 0, ""}, 0},
      {"a refused number 0", {Op::Release, "p", 0, 0, ""}, 0},
      {"a gone list without a number", {Op::GiveUp, "p", 0, 0, "", "x,0,"}, 0},
      {"an unknown stream closed", {Op::StreamClose, "p", 0, 0, ""}, 0},
      {"a call of an id at the bound waits its turn", {Op::Arrive, longest, 2, 0, ""}, 1},
      {"a refused number in the window", {Op::Release, "p", 1025, 0, ""}, 1},
  };
  for (const Case& c : cases) {
    PageOrder order;
    log.clear();
    run(order, c.step);
    EXPECT_EQ(log, c.step.log) << c.what;
    EXPECT_EQ(order.pages(), c.pages) << c.what;
  }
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
  // Without its stream it is an unused page like any other.
  order.stream_closed("open", milliseconds(70'000));
  order.expire(milliseconds(129'999));
  EXPECT_EQ(order.pages(), 1u);
  order.expire(milliseconds(130'000));
  EXPECT_EQ(order.pages(), 0u);
}

// A page's stream that drops and comes back (the shell closes one that falls
// too far behind): the calls parked when it dropped go on, and the page goes
// on numbering where it was instead of waiting for numbers sent long ago.
TEST_F(PageOrderTest, APageWhoseStreamCameBackKeepsItsTurn) {
  PageOrder order;
  run(order, {Op::StreamOpen, "p", 0, 0, ""});
  for (uint64_t seq = 1; seq <= 5; ++seq) run(order, {Op::Arrive, "p", seq, 1, ""});
  run(order, {Op::Arrive, "p", 7, 2, ""});  // 6 is still on its way
  run(order, {Op::StreamClose, "p", 0, 3, ""});
  EXPECT_EQ(log, "p:1 p:2 p:3 p:4 p:5 p:7");
  run(order, {Op::StreamOpen, "p", 0, 4, ""});
  run(order, {Op::Arrive, "p", 8, 5, ""});
  run(order, {Op::Arrive, "p", 6, 6, ""});  // late: goes at once
  EXPECT_EQ(log, "p:1 p:2 p:3 p:4 p:5 p:7 p:8 p:6");
  EXPECT_EQ(order.parked(), 0u);
}

}  // namespace
