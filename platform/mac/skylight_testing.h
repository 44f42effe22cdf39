// The stand-in's side of skylight.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/skylight.h"

namespace platform::skylight {

// The record of mode `number`.
std::array<uint8_t, kModeDescriptionLength> describe_mode(const display_server::Mode& mode, int32_t number);

// The functions above, for the loader.
std::vector<dl::Export> exports();

}  // namespace platform::skylight
