/*
 * Removes header lines beginning with kCookie (case-insensitive) and their folded continuations
 * from an HTTP head, in place, chunk by chunk. pass compacts kept bytes to the buffer front and
 * returns their count, holding a partial kCookie match in prefix_ across calls. After CR LF CR LF,
 * or once dropped bytes exceed max_dropped_, the rest passes unchanged.
 */
#include "platform/shell/cookie_filter.h"

#include <cctype>
#include <cstring>

namespace platform::http {

void CookieFilter::restart() {
  line_ = Line::First;
  prefix_size_ = 0;
  after_drop_ = false;
  over_ = false;
  dropped_ = 0;
  tail_ = 0;
}

size_t CookieFilter::pass(char* p, size_t n) {
  size_t r = prefix_size_;  // the held bytes put back: prefix_ holds them already
  // Output never passes r, so writing in place never overwrites unread input.
  size_t w = 0;
  while (r < n) {
    switch (line_) {
      case Line::Rest:
        std::memmove(p + w, p + r, n - r);
        return w + (n - r);
      case Line::Drop: {
        const void* nl = std::memchr(p + r, '\n', n - r);
        // end is one past the newline, or n when the line continues into the next chunk.
        const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - p) + 1 : n;
        dropped_ += end - r;
        r = end;
        if (dropped_ > max_dropped_) {
          over_ = true;
          line_ = Line::Rest;
        } else if (nl != nullptr) {
          line_ = Line::Start;
          after_drop_ = true;
        }
        break;
      }
      case Line::Start: {
        const char c = p[r];
        // A space or tab starting the line after a dropped one continues that field, so it is
        // dropped too.
        if (prefix_size_ == 0 && after_drop_ && (c == ' ' || c == '\t')) {
          line_ = Line::Drop;
          break;
        }
        if (std::tolower(static_cast<unsigned char>(c)) == kCookie[prefix_size_]) {
          prefix_[prefix_size_++] = c;
          ++r;
          if (prefix_size_ == kCookie.size()) {
            dropped_ += prefix_size_;
            prefix_size_ = 0;
            line_ = Line::Drop;
          }
          break;
        }
        // Another field (or the empty line ending the head): what was held
        // passes, then the rest of the line.
        for (size_t i = 0; i < prefix_size_; ++i) put(p, w, prefix_[i]);
        prefix_size_ = 0;
        after_drop_ = false;
        // r stays put so Keep writes the mismatching character.
        line_ = Line::Keep;
        break;
      }
      case Line::First:
      case Line::Keep: {
        const char c = p[r++];
        put(p, w, c);
        // put may have just switched to Rest, which must not be undone.
        if (line_ != Line::Rest && c == '\n') line_ = Line::Start;
        break;
      }
    }
  }
  return w;
}

void CookieFilter::put(char* p, size_t& w, char c) {
  p[w++] = c;
  tail_ = (tail_ << 8) | static_cast<unsigned char>(c);
  // Dropped bytes never reach tail_, so a kept CR LF after a dropped cookie line still ends the
  // head.
  if (tail_ == 0x0d0a0d0aU) line_ = Line::Rest;
}

}  // namespace platform::http
