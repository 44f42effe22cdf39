// Brightness per display.
//
// Placeholder until brightness and software dimming are built: no display
// is dimmed.
#pragma once

#include <cstdint>

namespace bright {

// The software dim factor last applied to the display; 1.0 when none.
float dim_of(uint32_t display);

}  // namespace bright
