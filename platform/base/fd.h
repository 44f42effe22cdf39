// An open file descriptor that is closed when its owner goes out of scope.
//
//   platform::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (file.get() < 0) ...   // the open failed; errno is as it left it
//   ::read(file.get(), ...);
//   int kept = file.release();  // handed over: this owner closes nothing
//
// Not copyable: one owner closes it, once.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace platform
