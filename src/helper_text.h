// Numbers as the fan helper's protocol writes them: the small decimal
// numbers of the requests and curves. (UTF-8 checks and white space are in
// utf8.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace helper::text {

// A decimal u8 with an optional leading "+": no spaces, no "-", at most 255.
std::optional<uint8_t> parse_u8(std::string_view s);

// Shortest decimal text that reads back as `v` ("1" for 1.0, "0.5").
std::string shortest(double v);

}  // namespace helper::text
