// The pages' event stream read as a page reads it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/shell/shell.h"

namespace testing_support {

// The pages' event stream as a page reads it, without the shell's own frames.
class EventStream {
 public:
  explicit EventStream(platform::shell::App& app) : cli_("127.0.0.1", app.port()) {
    reader_ = std::thread([this, key = app.secret()] {
      cli_.Get("/events", {{"X-Tessaron-Key", key}}, [this](const char* data, size_t n) {
        std::lock_guard<std::mutex> g(mu_);
        text_.append(data, n);
        cv_.notify_all();
        return text_.find("event: end") == std::string::npos;
      });
    });
  }
  ~EventStream() {
    cli_.stop();
    reader_.join();
  }
  // Waits for `needle`; returns every frame but the shell's.
  std::string wait_for(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return text_.find(needle) != std::string::npos; });
    std::string out;
    size_t pos = 0;
    while (pos < text_.size()) {
      size_t end = text_.find("\n\n", pos);
      if (end == std::string::npos) break;
      std::string frame = text_.substr(pos, end + 2 - pos);
      if (!frame.starts_with("event: __shell")) out += frame;
      pos = end + 2;
    }
    return out;
  }

 private:
  httplib::Client cli_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace testing_support
