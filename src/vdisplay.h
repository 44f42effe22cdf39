// The program's own virtual displays.
//
// Placeholder until virtual displays are built: the program has created
// none, so no display is one of its own.
#pragma once

#include <cstdint>

namespace vdisplay {

// Whether `display` is one of the program's own virtual displays.
bool is_ours(uint32_t display);

}  // namespace vdisplay
