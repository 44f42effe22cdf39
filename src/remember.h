// The mode the user last confirmed, per monitor.
//
// Recording is a placeholder until remembered modes are built: nothing is
// recorded yet. The record itself is in use: a profile keeps its mode as a
// Saved.
#pragma once

#include <cstdint>

#include "error.h"
#include "json.h"

namespace remember {

// A display mode by what the user sees of it: size in points, HiDPI, rate.
struct Saved {
  uint32_t width = 0;
  uint32_t height = 0;
  bool hidpi = false;
  uint32_t hz = 0;
  bool operator==(const Saved&) const = default;
};

// {"width", "height", "hidpi", "hz"}, in that order.
json::Json serialize_saved(const Saved& s);
// An object with those four keys in any order (others skipped), or an array
// of the four values in field order. Errors read like "missing field `hz`"
// and "invalid type: string \"x\", expected struct Saved".
Result<Saved> deserialize_saved(const json::Json& v);

// Records the display's current mode under its display key; every failure
// is ignored.
void save(uint32_t display);

}  // namespace remember
