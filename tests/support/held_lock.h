// Another process that holds a lock file's lock, for tests of what waits
// for it, and the means to watch a thread wait on the virtual clock.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/base/clock.h"

namespace testing_support {

// Holds the lock of `lock` (made when missing) until release(): a child
// that takes it, says so on a pipe and waits for the other end to close.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& lock) : lock_(lock) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);  // the end whose closing lets go
      const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      const char taken = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &taken, 1);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char taken = 'n';
    held_ = child_ > 0 && ::read(ready[0], &taken, 1) == 1 && taken == 'y';
    ::close(ready[0]);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { release(); }

  bool held() const { return held_; }
  // Lets go: the child ends, and with it its hold. Then waits for the
  // lock's turn: an edit that waited for it meanwhile has had it, and a
  // waiter of this process has let it go.
  void release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    // Ended by a signal too: a child forked meanwhile has the pipe's end.
    if (child_ > 0) ::kill(child_, SIGKILL);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    child_ = -1;
    if (held_) take_in_turn(lock_);
    held_ = false;
  }

  // Takes the lock of `lock` in its turn, as the program's edits do (the
  // gate on its first byte first, which the one that waits for the lock
  // holds), and lets it go.
  static void take_in_turn(const std::filesystem::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct flock gate{};
    gate.l_type = F_WRLCK;
    gate.l_whence = SEEK_SET;
    gate.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLKW, &gate) != 0 && errno == EINTR) {
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    ::close(fd);
  }

 private:
  std::filesystem::path lock_;
  pid_t child_ = -1;
  int hold_ = -1;
  bool held_ = false;
};

// Runs `fn` on a thread of its own that the virtual clock knows of, so
// that advance() waits for it to park or end before moving on.
template <typename F>
auto on_known_thread(F fn) {
  return std::async(std::launch::async, [fn] {
    const platform::clock::Active known;
    return fn();
  });
}

// Waits until `n` threads are parked on the virtual clock; false when they
// are not within 30 s (a thread that waits some other way never is).
inline bool parked(int n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (platform::clock::parked_count() < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Whether a call that must not wait on the clock has ended: time does not
// move meanwhile, so one that waits for it does not (false after 30 s).
template <typename T>
bool ended(std::future<T>& call) {
  return call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

}  // namespace testing_support
