// What a stand-in was asked, for tests: a bounded log of call texts and the
// failure switches that script the answers of the next calls.
//
// Both are safe to use from any thread. A stand-in keeps one of each (as a
// leaked static, since detached threads may call it during exit).
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The last `cap` call texts, oldest first.
class CallLog {
 public:
  explicit CallLog(size_t cap = 1000) : cap_(cap) {}
  void add(std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    texts_.push_back(std::move(text));
    if (texts_.size() > cap_) texts_.pop_front();
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> g(mu_);
    return {texts_.begin(), texts_.end()};
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    texts_.clear();
  }

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::deque<std::string> texts_;
};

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
