// The stand-in's side of core_brightness.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/core_brightness.h"

namespace platform::core_brightness {

// The machine's default section: Night Shift available and off, strength
// 0.5, manual mode, custom schedule 22:00-07:00, sunset schedule permitted.
nlohmann::ordered_json default_section();

// The latest 1000 messages sent to a client, in order: "new", "getBlueLightStatus:",
// "getStrength:", "setSchedule: 1:0-7:30", "setMode: 2",
// "setStrength:commit: 0.5 YES", "setEnabled: YES", "release".
std::vector<std::string> messages();
void clear_messages();
// Clients made and not released yet.
int live_clients();

void set_new_nil(bool nil);
void set_status_refused(bool refused);

std::vector<dl::Export> exports();

}  // namespace platform::core_brightness
