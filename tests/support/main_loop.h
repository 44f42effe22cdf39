// An application whose event loop (the main thread) runs on a thread of its
// own, for code that posts main-thread tasks. drain() waits until every
// task posted so far has run.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "lib.h"
#include "platform/shell.h"

namespace testing_support {

class MainLoop {
 public:
  MainLoop() {
    platform::shell::Options options;
    options.port = 0;
    options.open_browser = false;
    auto built = platform::shell::build({}, lib::context(), options);
    EXPECT_TRUE(built) << built.error();
    app_.emplace(*built);
    thread_ = std::thread([app = *app_] { platform::shell::run(app, nullptr); });
  }
  ~MainLoop() {
    app_->exit(0);
    thread_.join();
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  platform::shell::App& app() { return *app_; }

  void drain() {
    std::promise<void> done;
    auto ran = done.get_future();
    app_->run_on_main([&] { done.set_value(); });
    ran.wait();
  }

 private:
  std::optional<platform::shell::App> app_;
  std::thread thread_;
};

}  // namespace testing_support
