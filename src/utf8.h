// UTF-8 text as the program reads it from outside: system programs'
// output, sysctl and CoreFoundation strings, paths, the fan helper's
// protocol.
//
// Invalid input is never an error here: valid() says whether bytes are
// UTF-8, lossy() repairs them (each maximal invalid sequence becomes one
// U+FFFD, so "b\xE2\x82" gives "b\uFFFD"), and white space is Unicode
// white space (ASCII space and controls \t..\r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

// Well-formed UTF-8: no overlong forms, surrogates or code points past
// U+10FFFF.
bool valid(std::string_view bytes);
// `bytes` with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The code points of `bytes`, invalid sequences as in lossy().
std::u32string code_points(std::string_view bytes);
// Code points as UTF-8.
std::string encode(std::u32string_view code_points);
// C0 and C1 controls and DEL (U+0000..U+001F, U+007F..U+009F).
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// Unicode white space, as listed above.
bool is_space(char32_t c);

// Leading and trailing white space removed (invalid bytes count as text).
std::string_view trim(std::string_view s);
// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_ws(std::string_view s);

}  // namespace utf8
