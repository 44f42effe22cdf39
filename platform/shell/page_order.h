// The order of a page's calls. A page numbers its calls 1, 2, 3, ...
// (X-Tessaron-Page names the page, X-Tessaron-Seq the number); the program
// must see them in that order although they travel on several connections.
//
// A call whose turn has not come is parked until the calls before it went
// on, or for at most `wait` (a call that never comes, because the page went
// away mid-send, must not hold the page for good). A refused call gives its
// number up at once, so the next call does not wait for it; so does a number
// the page names as gone (its call failed on the way, X-Tessaron-Gone).
//
// Every call here may make a page: the caller brings only what a page with
// the key sent (shell_routes.h refuses a request without it on its header,
// before it comes near the order), so no one else can make pages, push the
// pages out or give their numbers up. A page id is at most `kMaxIdBytes`
// long (the front end's are 24); a longer one makes no page: its call goes
// on unordered, its number or stream is not kept.
//
// A page's state is kept while it has an open event stream, and such a page
// is never pushed out; without one it is forgotten after `forget` unused.
// At most `max_pages` are kept: a new page pushes out the least recently
// used one that has neither parked calls nor an open stream. When every page
// has one or the other the cap is passed, bounded then by the open streams
// and connections: memory stays bounded however many ids are invented.
//
// A step machine without clock or threads: the caller passes the time,
// holds the lock and runs the calls it gets back, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

class PageOrder {
 public:
  using Time = std::chrono::nanoseconds;  // a monotonic instant
  using Call = std::function<void()>;
  struct Limits {
    Time wait = std::chrono::seconds(2);
    Time forget = std::chrono::minutes(10);
    size_t max_pages = 1024;
    uint64_t window = 1024;  // numbers given up further ahead than this are not remembered
    size_t max_gone = 64;    // numbers read from one give_up
  };

  // Far above the 24 hex digits the front end makes (or the ~19 characters
  // of its fallback), far below what would weigh in memory.
  static constexpr size_t kMaxIdBytes = 64;
  static bool valid_id(std::string_view page) { return page.size() <= kMaxIdBytes; }

  PageOrder() : PageOrder(Limits{}) {}
  explicit PageOrder(Limits limits) : limits_(limits) {}

  // Call `seq` of `page` arrived: the calls whose turn has come, in order
  // (this one among them, or none while it is parked).
  std::vector<Call> arrive(const std::string& page, uint64_t seq, Call call, Time now);
  // Call `seq` of `page` was refused: its number is given up (a number that
  // needs no remembering, behind the page's turn or more than `window` ahead,
  // makes no page).
  std::vector<Call> release(const std::string& page, uint64_t seq, Time now);
  // The page names calls of its own that failed on the way ("5,9": numbers
  // joined by commas): each number is given up as a refused one. Text that
  // is not a number is skipped; at most `max_gone` numbers are read.
  std::vector<Call> give_up(const std::string& page, std::string_view numbers, Time now);
  // The page's event stream opened / closed. When its last stream closes
  // its parked calls go on (the page may have gone), but its turn is kept
  // like any unused page's: a page whose stream dropped and came back (the
  // shell closes a stream that falls too far behind) goes on numbering where
  // it was, and its next call does not wait for numbers it sent long ago.
  std::vector<Call> stream_opened(const std::string& page, Time now);
  std::vector<Call> stream_closed(const std::string& page, Time now);
  // Calls parked for their whole wait go on (the missing numbers before
  // them are skipped); pages unused for `forget` are dropped.
  std::vector<Call> expire(Time now);
  // When expire() has a parked call to hand on; none when nothing is parked.
  std::optional<Time> next_deadline() const;

  size_t pages() const { return pages_.size(); }
  size_t parked() const;

 private:
  struct Page {
    uint64_t next = 1;
    std::map<uint64_t, std::pair<Call, Time>> parked;  // seq -> call, deadline
    std::set<uint64_t> released;
    int streams = 0;
    Time last_used{};
  };

  Page& page_for(const std::string& page, Time now, std::vector<Call>& out);
  // Hands on every call whose turn has come.
  static void drain(Page& p, std::vector<Call>& out);
  void make_room(const std::string& keep);

  Limits limits_;
  std::map<std::string, Page> pages_;
};

}  // namespace platform::shell
