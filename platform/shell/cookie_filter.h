// Drops the Cookie fields of a request's head as its bytes arrive, before
// they reach the read buffer or the parser. Nothing in the shell reads a
// cookie, and a browser sends a host's cookies to every port of it: cookies
// any page on 127.0.0.1 sets would otherwise count toward the bound on a
// request's head (a few big ones, set to last a year, would have every
// request answered 431 for that long).
//
// The head ends, as the parser sees it, at the first CRLF CRLF of what
// passes; from there on (the body, a next request sent meanwhile) bytes pass
// untouched until restart() begins the next request. A Cookie field is
// dropped whole, with the lines folded into it; the request line never is.
// What is dropped holds no memory but counts toward `max_dropped`: a head
// past it is over() (too large all the same), and its rest passes as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::http {

class CookieFilter {
 public:
  explicit CookieFilter(size_t max_dropped) : max_dropped_(max_dropped) {}

  // The next bytes begin a request.
  void restart();

  // Filters p[0, n) in place and returns how many bytes pass, now at p's
  // start. p must begin with held(), put back, followed by the bytes newly
  // read. The start of a line that cannot be judged yet ("Cook" of what may
  // be a Cookie field) is held back, not passed: held() gives it.
  size_t pass(char* p, size_t n);

  // Bytes held back by the last pass(), to put in front of the next bytes.
  std::string_view held() const { return {prefix_.data(), prefix_size_}; }
  // Past the head: bytes pass untouched.
  bool head_over() const { return line_ == Line::Rest; }
  // The head's Cookie fields passed `max_dropped`.
  bool over() const { return over_; }

 private:
  enum class Line {
    First,  // the request line
    Start,  // the start of a field line: the bytes in prefix_ so far
    Keep,   // the rest of a line that passes
    Drop,   // the rest of a line that is dropped
    Rest,   // past the head
  };
  static constexpr std::string_view kCookie = "cookie:";

  void put(char* p, size_t& w, char c);

  const size_t max_dropped_;
  Line line_ = Line::First;
  std::array<char, kCookie.size()> prefix_{};
  size_t prefix_size_ = 0;
  bool after_drop_ = false;  // the line before was dropped: a folded line goes with it
  bool over_ = false;
  size_t dropped_ = 0;
  uint32_t tail_ = 0;  // the last four bytes that passed
};

}  // namespace platform::http
