// Runs a call on a thread of the virtual clock and moves time on until it
// has had `budget` of virtual time, so that its sleeps pass in microseconds.
#pragma once

#include <chrono>
#include <future>

#include "platform/base/clock.h"

namespace testing_support {

template <typename F>
auto on_clock(F f, platform::clock::Duration budget = std::chrono::seconds(1)) {
  std::promise<decltype(f())> done;
  auto result = done.get_future();
  platform::clock::spawn([&] { done.set_value(f()); });
  platform::clock::advance(budget);
  return result.get();
}

}  // namespace testing_support
