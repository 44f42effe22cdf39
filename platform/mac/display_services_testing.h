// The stand-in's side of display_services.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/display_services.h"

namespace platform::display_services {

// Sets a built-in display's level (clamped to 0..1); false for any other display.
bool set_brightness(uint32_t display, float level);
// A built-in display's level; none for any other display.
std::optional<float> brightness(uint32_t display);

std::vector<dl::Export> exports();

}  // namespace platform::display_services
