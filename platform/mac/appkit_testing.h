// The stand-in's side of appkit.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/appkit.h"

namespace platform::appkit {

// The appearance the person at the screen chose.
void set_dark(bool dark);
// The person at the screen drags a movable panel: its frame's new origin.
bool drag(int panel_id, double x, double y);
std::vector<Panel*> panels();
std::vector<std::string> log();
void clear_log();
// Makes creation of "NSPanel" or "NSView" fail `times` times.
void fail(const std::string& what, int times = 1);

std::vector<dl::Export> exports();

// Puts the displays, the banners and the appearance on the simulated screen:
// sections "displays" (each with its id, the name the system shows for it,
// bounds, main and built-in flags) and "banners", actions "appearance" and
// "banner_drag" (platform/mac/on_screen.h calls it).
void plug_into_screen();

}  // namespace platform::appkit
