#include "platform/base/clock.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <memory>
#include <optional>

namespace platform::clock {
namespace {

using std::chrono::steady_clock;

// State of the virtual clock. Leaked so that detached threads never see it
// destroyed at exit.
struct Virtual {
  std::mutex mu;
  std::condition_variable changed;  // time moved, or a thread parked/unparked
  bool on = false;
  Instant now{};
  std::chrono::system_clock::time_point wall_start{};
  Instant start{};
  int known = 0;    // threads started through spawn() and still running
  int parked = 0;   // threads blocked in sleep/wait on the virtual clock
  std::multiset<Instant> deadlines;  // one per parked thread
  uint64_t notify_epoch = 0;          // bumped by notify_all()
  int timed_waiters = 0;              // parked in wait_for
  int stale_waiters = 0;              // of those, not looked at their condition since the last notify_all()
};

Virtual& virt() {
  static Virtual* v = new Virtual;
  return *v;
}

// How many reasons this thread has to be counted as known (a spawn body, an
// Active scope). A thread with none is counted only while it is parked.
thread_local int t_known = 0;

// A parked thread: registered for the duration of one sleep/wait.
// Construct and destroy with v.mu held.
struct Park {
  Virtual& v;
  std::multiset<Instant>::iterator slot;
  bool transient;
  // Timed waiters only: the notify epoch this waiter last checked its
  // condition under.
  bool waiter = false;
  uint64_t seen = 0;
  explicit Park(Virtual& v, Instant deadline) : v(v), transient(t_known == 0) {
    if (transient) ++v.known;
    ++v.parked;
    slot = v.deadlines.insert(deadline);
    v.changed.notify_all();
  }
  ~Park() {
    if (waiter) {
      --v.timed_waiters;
      if (seen != v.notify_epoch) --v.stale_waiters;
    }
    if (transient) --v.known;
    --v.parked;
    v.deadlines.erase(slot);
    v.changed.notify_all();
  }
};

}  // namespace

Instant now() {
  Virtual& v = virt();
  {
    std::lock_guard<std::mutex> g(v.mu);
    if (v.on) return v.now;
  }
  return std::chrono::duration_cast<Instant>(steady_clock::now().time_since_epoch());
}

std::chrono::system_clock::time_point wall_now() {
  Virtual& v = virt();
  {
    std::lock_guard<std::mutex> g(v.mu);
    if (v.on) return v.wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(v.now - v.start);
  }
  return std::chrono::system_clock::now();
}

Instant saturating_add(Instant t, Duration d) {
  const auto max = Instant::max().count();
  if (d.count() > 0 && t.count() > max - d.count()) return Instant::max();
  return t + d;
}

Duration seconds_saturating(uint64_t secs) {
  const uint64_t max_secs = static_cast<uint64_t>(Duration::max().count() / 1'000'000'000);
  if (secs > max_secs) return Duration::max();
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
              const std::function<bool()>& ready) {
  Virtual& v = virt();
  bool virtual_on;
  {
    std::lock_guard<std::mutex> g(v.mu);
    virtual_on = v.on;
  }
  if (!virtual_on) {
    // Very long timeouts would overflow the standard library's arithmetic.
    const Duration cap = std::chrono::hours(24 * 365);
    Duration left = timeout;
    while (true) {
      Duration step = std::min(left, cap);
      if (cv.wait_for(lock, step, ready)) return true;
      left -= step;
      if (left <= Duration::zero()) return ready();
    }
  }
  // Virtual: park until ready() or the virtual deadline. The caller's cv is
  // still used for notifications; a short real poll notices time moving.
  // A thread counts as parked only once it has found its condition false:
  // counted while it looks, settle() could end while it is about to return
  // and go on working.
  if (ready()) return true;
  Instant deadline;
  std::unique_ptr<Park> park;
  {
    std::lock_guard<std::mutex> g(v.mu);
    deadline = saturating_add(v.now, timeout);
    if (v.now >= deadline) return false;
    park = std::make_unique<Park>(v, deadline);
    park->waiter = true;
    park->seen = v.notify_epoch;
    ++v.timed_waiters;
  }
  auto release = [&] {
    std::lock_guard<std::mutex> g(v.mu);
    park.reset();
  };
  while (true) {
    cv.wait_for(lock, std::chrono::microseconds(200));
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> g(v.mu);
      epoch = v.notify_epoch;
    }
    if (ready()) {
      release();
      return true;
    }
    std::lock_guard<std::mutex> g(v.mu);
    // Looked at the condition after that notify: no longer stale.
    if (park->seen != epoch && epoch == v.notify_epoch) {
      park->seen = epoch;
      --v.stale_waiters;
    }
    if (v.now >= deadline) {
      park.reset();
      return false;
    }
  }
}

void notify_all(std::condition_variable& cv) {
  Virtual& v = virt();
  {
    std::lock_guard<std::mutex> g(v.mu);
    if (v.on) {
      ++v.notify_epoch;
      v.stale_waiters = v.timed_waiters;
    }
  }
  cv.notify_all();
}

void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::function<bool()>& ready) {
  wait_for(lock, cv, Duration::max(), ready);
}

void sleep_for(Duration d) {
  Virtual& v = virt();
  std::unique_lock<std::mutex> lock(v.mu);
  if (!v.on) {
    lock.unlock();
    if (d > Duration::zero()) std::this_thread::sleep_for(std::min<Duration>(d, std::chrono::hours(24 * 365)));
    return;
  }
  Instant deadline = saturating_add(v.now, d);
  Park park(v, deadline);
  v.changed.wait(lock, [&] { return v.now >= deadline; });
  // park's destructor runs with v.mu held (lock still owns it).
}

namespace {

// Starts a thread the clock knows of, detached or joinable; its id, or
// nothing (and `error_text` set) when it cannot be started.
std::optional<pthread_t> start_thread(std::function<void()> body, std::string* error_text, size_t stack_bytes,
                                      bool detached) {
  Virtual& v = virt();
  {
    std::lock_guard<std::mutex> g(v.mu);
    ++v.known;
  }
  auto* boxed = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        t_known = 1;
        try {
          (*fn)();
        } catch (...) {
        }
        Virtual& v = virt();
        std::lock_guard<std::mutex> g(v.mu);
        t_known = 0;
        --v.known;
        v.changed.notify_all();
        return nullptr;
      },
      boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete boxed;
    std::lock_guard<std::mutex> g(v.mu);
    --v.known;
    if (error_text) *error_text = std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")";
    return std::nullopt;
  }
  return tid;
}

}  // namespace

bool spawn(std::function<void()> body, std::string* error_text, size_t stack_bytes) {
  return start_thread(std::move(body), error_text, stack_bytes, true).has_value();
}

std::function<void()> spawn_joinable(std::function<void()> body, std::string* error_text, size_t stack_bytes) {
  auto tid = start_thread(std::move(body), error_text, stack_bytes, false);
  if (!tid) return {};
  return [tid = *tid] { pthread_join(tid, nullptr); };
}

Active::Active() {
  Virtual& v = virt();
  std::lock_guard<std::mutex> g(v.mu);
  if (t_known++ == 0) ++v.known;
}

Active::~Active() {
  Virtual& v = virt();
  std::lock_guard<std::mutex> g(v.mu);
  if (--t_known == 0) --v.known;
  v.changed.notify_all();
}

void use_virtual(Instant start, std::chrono::system_clock::time_point wall_start) {
  Virtual& v = virt();
  std::lock_guard<std::mutex> g(v.mu);
  v.on = true;
  v.now = start;
  v.start = start;
  v.wall_start = wall_start;
}

int parked_count() {
  Virtual& v = virt();
  std::lock_guard<std::mutex> g(v.mu);
  return v.parked;
}

namespace {
// Quiet means: every known thread is parked and none of them is due. The
// condition must hold across a few consecutive looks, because a thread woken
// by a plain notify (not by time) needs a moment to notice.
bool settle_locked(std::unique_lock<std::mutex>& lock, Virtual& v) {
  int quiet_looks = 0;
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  while (quiet_looks < 3) {
    v.changed.wait_for(lock, std::chrono::microseconds(500));
    const bool none_due = v.deadlines.empty() || *v.deadlines.begin() > v.now;
    if (v.parked >= v.known && none_due && v.stale_waiters == 0) {
      ++quiet_looks;
    } else {
      quiet_looks = 0;
    }
    if (steady_clock::now() > give_up) return false;  // a thread blocked outside the clock; don't hang the test
  }
  return true;
}
}  // namespace

void settle() {
  Virtual& v = virt();
  std::unique_lock<std::mutex> lock(v.mu);
  settle_locked(lock, v);
}

void advance(Duration d) {
  Virtual& v = virt();
  std::unique_lock<std::mutex> lock(v.mu);
  settle_locked(lock, v);
  const Instant target = saturating_add(v.now, d);
  // Step through time so that threads wake in deadline order; every thread
  // woken gets to run (and park again) before time moves on.
  while (!v.deadlines.empty()) {
    Instant next = *v.deadlines.begin();
    if (next > target) break;
    if (next > v.now) v.now = next;
    v.changed.notify_all();
    if (!settle_locked(lock, v)) break;
  }
  v.now = target;
  v.changed.notify_all();
  settle_locked(lock, v);
}

void jump(Duration d) {
  Virtual& v = virt();
  std::unique_lock<std::mutex> lock(v.mu);
  settle_locked(lock, v);
  v.now = saturating_add(v.now, d);
  v.changed.notify_all();
  settle_locked(lock, v);
}

}  // namespace platform::clock
