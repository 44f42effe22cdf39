// What a stand-in was asked, for tests: a bounded log of the calls and the
// failure switches that script the answers of the next calls.
//
// The stand-ins' logs are CappedLogs, so a program that runs for weeks holds
// at most `cap` entries of each however many calls it makes; `added()`
// still counts every entry, for a reader that wants to know whether
// something new arrived.
//
// Both are safe to use from any thread. A stand-in keeps one of each (as a
// leaked static, since detached threads may call it during exit).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The last `cap` entries, oldest first.
template <typename T>
class CappedLog {
 public:
  static constexpr size_t kDefaultCap = 1000;

  explicit CappedLog(size_t cap = kDefaultCap) : cap_(cap) {}
  void add(T entry) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.push_back(std::move(entry));
    if (entries_.size() > cap_) entries_.pop_front();
    ++added_;
  }
  std::vector<T> entries() const {
    std::lock_guard<std::mutex> g(mu_);
    return {entries_.begin(), entries_.end()};
  }
  std::optional<T> newest() const {
    std::lock_guard<std::mutex> g(mu_);
    if (entries_.empty()) return std::nullopt;
    return entries_.back();
  }
  // Entries added since the start or the last clear(), those dropped
  // included.
  uint64_t added() const {
    std::lock_guard<std::mutex> g(mu_);
    return added_;
  }
  // Runs `edit` on the newest entry for which `matches` holds; false when
  // none does (never made, or dropped already).
  template <typename Match, typename Edit>
  bool edit_newest(Match&& matches, Edit&& edit) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!matches(std::as_const(*it))) continue;
      edit(*it);
      return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    entries_.clear();
    added_ = 0;
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> entries_;
  uint64_t added_ = 0;
};

// Call texts, the common case.
using CallLog = CappedLog<std::string>;

// Scripted answers by call key: the next `times` calls with that key take
// the answer (times < 0: every call), the first switch added first.
template <typename Answer>
class FailureSwitches {
 public:
  void add(std::string key, Answer answer, int times) {
    std::lock_guard<std::mutex> g(mu_);
    switches_.push_back({std::move(key), std::move(answer), times});
  }
  std::optional<Answer> take(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = switches_.begin(); it != switches_.end(); ++it) {
      if (it->key != key) continue;
      Answer out = it->answer;
      if (it->times > 0 && --it->times == 0) switches_.erase(it);
      return out;
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    switches_.clear();
  }

 private:
  struct Switch {
    std::string key;
    Answer answer;
    int times;
  };
  std::mutex mu_;
  std::vector<Switch> switches_;
};

}  // namespace platform
