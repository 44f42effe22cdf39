/*
 * Keeps, per page id, the next number due, the calls parked ahead of it and the numbers given up,
 * all in one map keyed by page. arrive, release and give_up find or make the page through
 * page_for, add a call or a number, then let drain hand on whatever has become due. expire and
 * stream_closed instead move a page's turn up to a parked number, so the gap before it is skipped.
 * Every method returns the calls to run, in order.
 */
#include "platform/shell/page_order.h"

#include <charconv>

namespace platform::shell {

// Only a new page runs expire and make_room, so the calls expire freed land in out before anything
// the caller adds.
PageOrder::Page& PageOrder::page_for(const std::string& page, Time now, std::vector<Call>& out) {
  auto it = pages_.find(page);
  if (it == pages_.end()) {
    // New pages are when memory grows: drop the forgotten ones first.
    for (auto& call : expire(now)) out.push_back(std::move(call));
    make_room(page);
    it = pages_.emplace(page, Page{}).first;
  }
  it->second.last_used = now;
  return it->second;
}

void PageOrder::make_room(const std::string& keep) {
  // Each eviction scans every page; keep is the page about to be made and is never chosen.
  while (pages_.size() >= limits_.max_pages) {
    auto victim = pages_.end();
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      const Page& p = it->second;
      if (it->first == keep || !p.parked.empty() || p.streams > 0) continue;
      if (victim == pages_.end() || p.last_used < victim->second.last_used) victim = it;
    }
    // Every page has parked calls or an open stream: bounded by the open
    // connections and streams.
    if (victim == pages_.end()) return;
    pages_.erase(victim);
  }
}

void PageOrder::drain(Page& p, std::vector<Call>& out) {
  while (true) {
    // Parked numbers fall below next only after expire or stream_closed moved next up to one of
    // them, so <= lets those go too. Example: next 1, released {1}, parked {2,3}: 1 is skipped,
    // then 2 and 3 go on, and next ends at 4.
    if (!p.parked.empty() && p.parked.begin()->first <= p.next) {
      auto node = p.parked.extract(p.parked.begin());
      out.push_back(std::move(node.mapped().first));
      p.next = std::max(p.next, node.key() + 1);
    } else if (p.released.erase(p.next)) {
      ++p.next;
    } else {
      break;
    }
  }
  while (!p.released.empty() && *p.released.begin() < p.next) p.released.erase(p.released.begin());
}

std::vector<PageOrder::Call> PageOrder::arrive(const std::string& page, uint64_t seq, Call call, Time now) {
  std::vector<Call> out;
  if (!valid_id(page)) {
    out.push_back(std::move(call));
    return out;
  }
  Page& p = page_for(page, now, out);
  if (seq < p.next) {
    // Late (its wait ran out, or a number sent twice): no turn to wait for.
    out.push_back(std::move(call));
    return out;
  }
  p.parked.emplace(seq, std::make_pair(std::move(call), now + limits_.wait));
  drain(p, out);
  return out;
}

std::vector<PageOrder::Call> PageOrder::release(const std::string& page, uint64_t seq, Time now) {
  std::vector<Call> out;
  if (!valid_id(page)) return out;
  auto known = pages_.find(page);
  // Looked up without page_for, so a number that needs no remembering makes no page. With next 1
  // and window 1024, 1025 is kept and 1026 is not.
  const uint64_t next = known == pages_.end() ? 1 : known->second.next;
  if (seq < next || seq - next > limits_.window) return out;
  Page& p = page_for(page, now, out);
  p.released.insert(seq);
  drain(p, out);
  return out;
}

std::vector<PageOrder::Call> PageOrder::give_up(const std::string& page, std::string_view numbers, Time now) {
  std::vector<Call> out;
  // read counts skipped items too, so text that is not a number also uses up max_gone.
  for (size_t read = 0; !numbers.empty() && read < limits_.max_gone; ++read) {
    const size_t comma = numbers.find(',');
    const std::string_view item = numbers.substr(0, comma);
    numbers = comma == std::string_view::npos ? std::string_view() : numbers.substr(comma + 1);
    uint64_t seq = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), seq);
    // Zero is skipped: pages number their calls from 1.
    if (ec != std::errc() || end != item.data() + item.size() || seq == 0) continue;
    for (auto& call : release(page, seq, now)) out.push_back(std::move(call));
  }
  return out;
}

std::vector<PageOrder::Call> PageOrder::stream_opened(const std::string& page, Time now) {
  std::vector<Call> out;
  if (valid_id(page)) ++page_for(page, now, out).streams;
  return out;
}

std::vector<PageOrder::Call> PageOrder::stream_closed(const std::string& page, Time now) {
  std::vector<Call> out;
  auto it = pages_.find(page);
  if (it == pages_.end() || --it->second.streams > 0) return out;
  Page& p = it->second;
  if (!p.parked.empty()) {
    // Moving the turn to the highest parked number hands on every parked call, in number order.
    p.next = p.parked.rbegin()->first;
    drain(p, out);
  }
  p.last_used = now;
  return out;
}

std::vector<PageOrder::Call> PageOrder::expire(Time now) {
  std::vector<Call> out;
  for (auto it = pages_.begin(); it != pages_.end();) {
    Page& p = it->second;
    // The highest number whose wait ran out: it and every call before it go.
    std::optional<uint64_t> due;
    // Deadlines need not rise with numbers, so every parked call is checked; in ascending order
    // the last one due is the highest.
    for (const auto& [seq, parked] : p.parked) {
      if (parked.second <= now) due = seq;
    }
    if (due) {
      p.next = *due;
      drain(p, out);
    }
    if (p.parked.empty() && p.streams == 0 && now - p.last_used >= limits_.forget) {
      it = pages_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<PageOrder::Time> PageOrder::next_deadline() const {
  std::optional<Time> out;
  for (const auto& [name, p] : pages_) {
    for (const auto& [seq, parked] : p.parked) {
      if (!out || parked.second < *out) out = parked.second;
    }
  }
  return out;
}

size_t PageOrder::parked() const {
  size_t n = 0;
  for (const auto& [name, p] : pages_) n += p.parked.size();
  return n;
}

}  // namespace platform::shell
