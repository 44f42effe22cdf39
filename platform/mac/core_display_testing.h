// The stand-in's side of core_display.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/core_display.h"

namespace platform::core_display {

std::vector<dl::Export> exports();

}  // namespace platform::core_display
