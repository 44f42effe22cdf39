// Colour warmth: a tint towards red per monitor, 0 (neutral) to 1
// (warmest), carried by the display's gamma transfer formula together with
// its software dim (sys::set_warm keeps the dim).
//
// The warmth is remembered per monitor in warm.json, keyed by the display
// key ("vendor-product-serial"), so the same monitor gets it back after a
// reconnection, a restart, a mode switch or a reset of the colour settings:
//
//   {
//     "1552-41010-0": 0.5,
//     "7789-30002-1": 1.0
//   }
//
// Warmth below 0.005 is stored as no entry. Two monitors with the same key
// share one entry. The file is read whole on every call; a file that is not
// one object of numbers counts as empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "error.h"

namespace warm {

using Warmth = std::map<std::string, float>;

// warm.json; empty when missing or unreadable.
Warmth load_warmth();

// The stored warmth of the display's monitor, as stored; 0 when none.
float get(uint32_t display);

// Applies the warmth (clamped to 0-1) and stores it. Not finite: "warmth
// must be a number", nothing applied. CoreGraphics refusing the formula:
// its error, the file untouched. Without a data folder: "no data folder",
// with the warmth already applied.
Result<void> set(uint32_t display, float warmth);

// Applies every stored warmth to the online displays it belongs to; a
// display that refuses is skipped. Displays without an entry keep their
// formula.
void restore_all();

}  // namespace warm
