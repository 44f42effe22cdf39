// A loopback connection driven by hand, for the tests that play slow, idle
// or many clients, or send what a well-behaved client would not.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace testing_support {

class RawConn {
 public:
  // `rcvbuf`: this side's receive buffer, set before connecting (0: the
  // system's), for a reader that takes little.
  explicit RawConn(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends `first`, then `filler` over and over for as long as the peer takes
  // it, until the peer answers or closes (something to read) or `cap` bytes
  // went in all; the bytes sent. This side's send buffer is kept small
  // (64 KiB) so that what it counts went to the peer, not to its own buffer.
  size_t push_until_answer(std::string_view first, char filler, size_t cap) {
    int small = 64 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    const std::string block(64 << 10, filler);
    std::string_view pending = first;
    size_t sent = 0;
    while (sent < cap) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR))) break;
      if (pending.empty()) {
        if (filler == '\0') {
          // Nothing more to send: wait for the answer.
          pollfd in{fd_, POLLIN, 0};
          ::poll(&in, 1, 5000);
          break;
        }
        pending = std::string_view(block).substr(0, std::min(block.size(), cap - sent));
      }
      ssize_t n = ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
      pending.remove_prefix(static_cast<size_t>(n));
    }
    ::fcntl(fd_, F_SETFL, flags);
    return sent;
  }

  // Ends what this side sends (the peer reads the end of the stream).
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `needle` is in what was read, the peer closes or `ms` pass;
  // everything read so far.
  std::string read_until(std::string_view needle, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t from = 0;  // the needle starts nowhere before this
    while (in_.find(needle, from) == std::string::npos && !eof_) {
      from = in_.size() >= needle.size() ? in_.size() - needle.size() + 1 : 0;
      if (!read_some(until)) break;
    }
    return in_;
  }

  // One answer with a Content-Length body: {status, body}; status 0 when
  // none came within `ms`.
  std::pair<int, std::string> response(int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (eof_ || !read_some(until)) return {0, ""};
    }
    const std::string head = in_.substr(0, head_end);
    size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::atoi(head.c_str() + at + 16);
    while (in_.size() < head_end + 4 + length) {
      if (eof_ || !read_some(until)) return {0, ""};
    }
    int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::string body = in_.substr(head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    return {status, body};
  }

  // True when the peer closed the connection entirely within `ms`, not only
  // its sending side: what this side sends then meets a reset.
  bool reset_within(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0) return true;
      // A reset in answer to that byte wakes this at once.
      pollfd p{fd_, 0, 0};
      ::poll(&p, 1, 5);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // True when something from the peer is there to read (or it closed)
  // within `ms`. Reads nothing: what it sent stays unread.
  bool readable_within(int ms) {
    if (!in_.empty() || eof_) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // True when the peer closed (end of stream or reset) within `ms`; what
  // came before is kept.
  bool closed_within(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!eof_) {
      if (!read_some(until)) return eof_;
    }
    return true;
  }

 private:
  // False when the time ran out (a time already past still looks once).
  bool read_some(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return true;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

}  // namespace testing_support
