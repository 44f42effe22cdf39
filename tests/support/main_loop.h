// An application whose event loop (the main thread) runs on a thread of its
// own, for code that posts main-thread tasks. drain() waits until every
// task posted so far has run.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "lib.h"
#include "platform/shell/shell.h"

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

  // Runs `f` on the main thread once every earlier task ran; its result.
  template <typename F>
  auto on_main(F f) {
    std::promise<decltype(f())> done;
    auto ran = done.get_future();
    app_->run_on_main([&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    return ran.get();
  }

  void drain() {
    on_main([] {});
  }

 private:
  std::optional<platform::shell::App> app_;
  std::thread thread_;
};

}  // namespace testing_support
