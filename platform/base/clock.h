// Time for the whole program: monotonic now, wall-clock now, sleeping and
// timed waits. Nothing in the program calls std::this_thread::sleep_for or
// reads std::chrono clocks directly; everything goes through here so that
// tests can run on a virtual clock.
//
// The virtual clock (tests only): time stands still until the test calls
// advance(). A thread sleeping or waiting on the virtual clock is "parked";
// advance() moves time forward deadline by deadline, wakes each thread whose
// deadline has come and waits until every thread that the clock knows of is
// parked again before moving on. settle() waits for the same quiet point
// without moving time. So a 12 s timer is tested in microseconds, in a fixed
// order.
//
// Threads are known to the clock while they run a body started through
// platform::clock::spawn or an Active scope; any other thread counts only
// while it is parked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform::clock {

using Duration = std::chrono::nanoseconds;
// Monotonic instant: time since an arbitrary start; never goes back.
using Instant = std::chrono::nanoseconds;

Instant now();
// Seconds (and fraction) since 1970-01-01 UTC.
std::chrono::system_clock::time_point wall_now();

void sleep_for(Duration d);
inline void sleep_ms(int64_t ms) { sleep_for(std::chrono::milliseconds(ms)); }

// Adds a duration to an instant, saturating instead of overflowing.
Instant saturating_add(Instant t, Duration d);
// Seconds as a Duration, saturating at the largest representable value.
Duration seconds_saturating(uint64_t secs);

// Waits on `cv` until `ready()` holds or `timeout` has passed on this clock.
// Returns ready(). `lock` must hold the mutex that guards what ready() reads.
bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
              const std::function<bool()>& ready);
// Wakes the waiters of `cv`. On the virtual clock, settle() then also waits
// until each of them has looked at its condition again; a plain
// cv.notify_all() works too, but settle() can only guess when its waiters
// have noticed.
void notify_all(std::condition_variable& cv);
// Waits without a timeout.
void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::function<bool()>& ready);

// Starts a detached thread the clock knows of. Returns false (and sets
// `error_text`) when the thread cannot be started.
bool spawn(std::function<void()> body, std::string* error_text = nullptr, size_t stack_bytes = 0);
// The same, joinable: the call returned waits until the thread has exited
// (call it once, from another thread). Empty when the thread cannot start.
std::function<void()> spawn_joinable(std::function<void()> body, std::string* error_text = nullptr,
                                     size_t stack_bytes = 0);

// While alive, counts the current thread as busy for settle(): worker pools
// wrap each work item in one so that a test's settle() waits for the item
// to finish or park.
class Active {
 public:
  Active();
  ~Active();
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
};

// ---- the stand-in's side ----
// The virtual clock of tests.

// Switches the process to the virtual clock, starting at `start`.
void use_virtual(Instant start = std::chrono::hours(1000),
                 std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point(
                     std::chrono::seconds(1'800'000'000)));
// Moves virtual time forward by `d`, waking sleepers in deadline order and
// settling after each wake-up.
void advance(Duration d);
// Moves virtual time forward by `d` at once, as when the whole process was
// held up: every sleeper whose deadline passed wakes late, at the new time.
void jump(Duration d);
// Waits until every known thread is parked (or has ended).
void settle();
// Number of threads currently parked on the virtual clock.
int parked_count();

}  // namespace platform::clock
