// The mode the user last confirmed, per monitor.
//
// Placeholder until remembered modes are built: nothing is recorded.
#pragma once

#include <cstdint>

namespace remember {

// Records the display's current mode under its display key; every failure
// is ignored.
void save(uint32_t display);

}  // namespace remember
