/*
 * Checks, repairs, decodes and encodes UTF-8, and trims and splits text on Unicode white space.
 * Everything rests on decode, which reads one sequence by the standard's rules and, on failure,
 * reports how many bytes one replacement character covers. valid, lossy and code_points walk the
 * bytes with it. trim and split_ws use space_at and space_before, which decode at a byte position
 * and match is_space. Returned views point into the caller's string.
 */
#include "utf8.h"

namespace utf8 {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when the
// bytes there do not start a valid sequence. `max_valid` gets the length of
// the longest valid prefix (at least 1), which is what one replacement
// character stands for.
size_t decode(std::string_view s, size_t i, char32_t& cp, size_t& max_valid) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  max_valid = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t value;
  // Only the second byte has a narrowed range; later continuation bytes always take 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    // E0 needs A0 or more to rule out overlong three-byte forms, and ED stops at 9F to exclude the
    // surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    // F0 needs 90 or more against overlong forms, and F4 stops at 8F so nothing passes U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of the input fails, but max_valid keeps the bytes seen so far,
    // so they become one replacement.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    value = (value << 6) | (b & 0x3F);
    max_valid = k + 1;
  }
  cp = value;
  return len;
}

// Length of the white-space character at s[i], 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  char32_t cp;
  size_t max_valid;
  size_t n = decode(s, i, cp, max_valid);
  return n && is_space(cp) ? n : 0;
}

// Length of the white-space character that ends at s[end], 0 when none.
size_t space_before(std::string_view s, size_t end) {
  // Every character is_space accepts encodes in at most three bytes, so only lengths 1 to 3 are
  // tried, each as a whole character ending at `end`.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (space_at(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t max_valid;
    size_t n = decode(bytes, i, cp, max_valid);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Copies valid sequences unchanged. For "\xE2\x82A", decode fails on 'A' with max_valid 2, so one
// U+FFFD replaces both bytes and 'A' follows.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t max_valid;
    size_t n = decode(bytes, i, cp, max_valid);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += max_valid;
    }
  }
  return out;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string out;
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t max_valid;
    size_t n = decode(bytes, i, cp, max_valid);
    out += n ? cp : U'\uFFFD';
    i += n ? n : max_valid;
  }
  return out;
}

// The byte count follows the value's range. Example: U+00E9 is below 0x800, so it gives 0xC0|3 =
// C3 and 0x80|0x29 = A9.
std::string encode(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Strips whole white-space characters from each end. An input that is all white space gives an
// empty view, because the back loop stops at b.
std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = space_before(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Bytes that are not white space are taken one at a time. A multibyte character or an invalid byte
// therefore stays inside a word, since space_at fails at its continuation bytes. Empty or
// all-space input gives no words.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace utf8
