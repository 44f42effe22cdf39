// The stand-in's side of hid_sensors.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/hid_sensors.h"

namespace platform::hid_sensors {

void hide(const std::string& symbol);

}  // namespace platform::hid_sensors
