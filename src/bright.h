// One brightness percent (0-100) per display.
//
// A monitor that answers DDC/CI gets the percent as its hardware luminance
// (VCP 0x10); any other display is dimmed in software through its gamma
// transfer (sys::set_dim), never below 20 %.
//
// With the preference `combined` (default on) a DDC monitor gets one
// continuous scale: 0-19 % writes luminance 0 and dims in software by
// 0.2 + p * 0.8 / 20; 20-100 % writes ((p - 20) * 100 + 40) / 80 % of the
// monitor's maximum and does not dim. With `combined` off the luminance is
// p % of the maximum.
//
// Process-wide caches (keyed by display number, never saved):
//   DIM    the software dim factor apply() last set (none = 1.0)
//   MAX    the luminance maximum the monitor last reported; an entry means
//          the monitor answered DDC in this run, and it is never dropped, so
//          a monitor that stops answering makes apply() fail rather than
//          fall back to software dimming
//   LEVEL  the last percent get() read or apply() set
// Each is locked only to read or update one entry; nothing locks a whole
// apply(), so callers on different threads interleave at the DDC lock.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"

namespace bright {

struct Level {
  bool hardware = false;  // the percent is the monitor's own luminance
  uint8_t percent = 0;
  bool operator==(const Level&) const = default;
};

// Reads the monitor's luminance (once more after 150 ms when the first read
// fails). Never fails: a monitor that answered earlier in this run gives its
// last level (50 when none); any other display its software dim.
Level get(uint32_t display);

// Sets the display's percent (capped at 100). `n` is the DDC write count: 1
// for intermediate steps of a ramp, 2 for a final value, which is also
// announced to the pages with the "brightness" event. Returns the DDC or
// CoreGraphics error unchanged; nothing is recorded then.
Result<void> apply(uint32_t display, uint8_t percent, uint8_t n);

// Forgets every software dim factor (the formulas themselves are restored
// by sys::restore_color).
void forget_dim();

float dim_of(uint32_t display);                       // 1.0 when none
std::optional<uint16_t> cached_max(uint32_t display);
uint16_t store_max(uint32_t display, uint16_t max);   // a maximum of 0 is stored as 100
void store_level(uint32_t display, uint8_t percent);

}  // namespace bright
