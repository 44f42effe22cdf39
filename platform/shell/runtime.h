// The asynchronous runtime: a few worker threads for tasks and a blocking
// worker pool for work that waits on hardware, files or other processes.
// Both start on first use and live until the process ends.
//
// A task submits its blocking work with spawn_blocking() and does not hold a
// worker while the work runs: the continuation runs on a worker when the
// work has ended.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform::runtime {

// Runs `task` on a runtime worker. False (with `error_text`) when no worker
// thread could be started.
bool spawn(std::function<void()> task, std::string* error_text = nullptr);

// Runs `work` on the blocking pool; then runs `then` on a runtime worker
// with no value when the work finished, or the runtime's description of an
// abnormal end: "task 7 panicked with message \"text\"" (an exception with
// a text), "task 7 panicked" (without one). The number is the work item's.
// False (with `error_text`) when no pool thread could be started; `then`
// is not called then.
bool spawn_blocking(std::function<void()> work, std::function<void(std::optional<std::string> abnormal)> then,
                    std::string* error_text = nullptr);

// Test hook: the next `n` thread starts of the runtime fail.
void fail_thread_starts_for_test(int n);

}  // namespace platform::runtime
