// Text rules of the fan helper's protocol: UTF-8 checks, Unicode white
// space for trimming and splitting, and the small decimal numbers of the
// requests and curves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper::text {

bool valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Leading and trailing Unicode white space removed (the text must be UTF-8;
// invalid bytes count as text).
std::string_view trim(std::string_view s);
// Non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> split_ws(std::string_view s);

// A decimal u8 with an optional leading "+": no spaces, no "-", at most 255.
std::optional<uint8_t> parse_u8(std::string_view s);

// Shortest decimal text that reads back as `v` ("1" for 1.0, "0.5").
std::string shortest(double v);

}  // namespace helper::text
