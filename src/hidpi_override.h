// Display override files that give a monitor extra HiDPI resolutions, and
// the sizes worth offering for a monitor. Pure computation: no file, no
// system call (installing is commands::override_install).
//
// An override file names the monitor by vendor and product number and
// lists "scale-resolutions": per size W x H (points) two records of
// big-endian u32, {W, H, 1} and {W, H, 1, 0x00200000}, each written as one
// base64 <data> line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hidpi_override {

using Size = std::pair<uint32_t, uint32_t>;  // width, height in points

struct Request {
  std::string name;  // the monitor's product name
  std::vector<Size> sizes;
  uint32_t vendor = 0;
  uint32_t product = 0;
};

// Sizes to offer for a native W x H monitor: 1280 and each of the usual
// widths up to W, with the native aspect's height rounded down to even.
// None below a native width of 1280.
std::vector<Size> suggest(uint32_t native_width, uint32_t native_height);

// The records of `sizes`: 12 and 16 bytes alternating, two per size.
std::vector<std::vector<uint8_t>> entries(const std::vector<Size>& sizes);

// The whole file text, each line ending in a line feed.
std::string plist_xml(const Request& request);

// One character of the name as the file writes it: "&amp;", "&lt;",
// "&gt;", or the character itself in UTF-8.
std::string escape_xml_char(char32_t c);

}  // namespace hidpi_override
