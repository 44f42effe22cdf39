/*
 * Parses and prints the small decimal numbers of the helper's protocol, checking digits by hand
 * and formatting doubles with std::to_chars.
 */
#include "helper_text.h"

#include <charconv>
#include <cmath>

namespace helper::text {

std::optional<uint8_t> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so a long run such as "99999999999" is refused before `value` can
    // wrap.
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace helper::text
