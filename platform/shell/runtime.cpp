/*
 * Runs work on two thread pools that start on first use and are never freed: a worker pool of up
 * to 4 threads that never expire, and a blocking pool of up to 128 threads that end after 10 s
 * idle. spawn() queues a task on the workers. spawn_blocking() runs its work on the blocking pool,
 * turns any exception into a text with a per-call number, then hands the continuation to a worker.
 * If no worker thread can start, the continuation runs on the blocking thread instead. A test
 * counter can make the next thread starts fail.
 */
#include "platform/shell/runtime.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/thread_name.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// How many further thread starts must fail; set only by fail_thread_starts_for_test().
std::atomic<int> g_fail_starts{0};

// Starts a detached thread; error text on failure.
bool start_thread(std::function<void()> body, std::string* error_text) {
  // The load skips the decrement when no failures are pending; an old value above zero from
  // fetch_sub means this start uses up one of them.
  if (g_fail_starts.load() > 0 && g_fail_starts.fetch_sub(1) > 0) {
    if (error_text) *error_text = "Resource temporarily unavailable (os error 11)";
    return false;
  }
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    if (error_text) *error_text = std::string(std::strerror(e.code().value())) + " (os error " + std::to_string(e.code().value()) + ")";
    return false;
  }
}

// A queue served by threads that are started when no idle one is there and
// end after `keep_alive` without work (0 = never).
class Pool {
 public:
  Pool(const char* name, size_t max_threads, std::chrono::seconds keep_alive)
      : name_(name), max_(max_threads), keep_alive_(keep_alive) {}

  bool submit(std::function<void()> job, std::string* error_text) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    // Example: 2 idle threads and 3 queued jobs (this one included) means no idle thread is left
    // for this job, so a thread is started unless the pool is full.
    if (idle_ >= queue_.size()) {  // an idle thread will take it
      cv_.notify_one();
      return true;
    }
    if (threads_ >= max_) return true;  // waits for a busy thread
    // Counted before unlocking, so concurrent submits cannot start more than max_ threads.
    ++threads_;
    lock.unlock();
    if (!start_thread([this] { serve(); }, error_text)) {
      lock.lock();
      --threads_;
      queue_.pop_back();
      return false;
    }
    return true;
  }

 private:
  // Each pass counts the thread idle while it waits. A keep-alive timeout with an empty queue ends
  // the thread and lowers threads_. Jobs run without the lock.
  void serve() {
    platform::name_this_thread(name_);
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      ++idle_;
      bool got;
      if (keep_alive_.count() == 0) {
        cv_.wait(lock, [&] { return !queue_.empty(); });
        got = true;
      } else {
        got = cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty(); });
      }
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      {
        platform::clock::Active busy;
        try {
          job();
        } catch (...) {
          // A job that throws must not take the pool thread with it.
        }
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  const char* name_;
  size_t max_;
  std::chrono::seconds keep_alive_;
};

Pool& workers() {
  // Allocated and never deleted, so detached threads that use the pool cannot outlive it at exit.
  static Pool* p = new Pool("pool-worker", 4, 0s);
  return *p;
}

Pool& blocking() {
  static Pool* p = new Pool("pool-blocking", 128, 10s);
  return *p;
}

std::atomic<uint64_t> g_next_id{1};

}  // namespace

bool spawn(std::function<void()> task, std::string* error_text) {
  return workers().submit(std::move(task), error_text);
}

bool spawn_blocking(std::function<void()> work, std::function<void(std::optional<std::string>)> then,
                    std::string* error_text) {
  const uint64_t id = g_next_id.fetch_add(1);
  auto job = [id, work = std::move(work), then = std::move(then)]() mutable {
    std::optional<std::string> abnormal;
    try {
      work();
    } catch (const std::exception& e) {
      abnormal = "task " + std::to_string(id) + " panicked with message \"" + e.what() + "\"";
    } catch (...) {
      abnormal = "task " + std::to_string(id) + " panicked";
    }
    std::string err;
    auto finish = [then = std::move(then), abnormal]() mutable { then(abnormal); };
    // spawn() gets a copy of finish, so if no worker starts, the local one still holds `then` and
    // runs it here.
    if (!spawn(finish, &err)) finish();  // no worker: continue right here
  };
  // If this submit fails, the wrapped job is dropped and `then` never runs.
  return blocking().submit(std::move(job), error_text);
}

void fail_thread_starts_for_test(int n) { g_fail_starts = n; }

}  // namespace platform::runtime
