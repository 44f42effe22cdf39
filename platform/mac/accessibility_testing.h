// The stand-in's side of accessibility.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/accessibility.h"

namespace platform::accessibility {

// False when the machine could not keep it (nothing changed then).
bool set_trusted(bool trusted);
bool trusted();
// How often the system prompt was shown.
int prompts();

// Puts the Accessibility switch on the simulated screen: section and action
// "accessibility" (platform/mac/on_screen.h calls it).
void plug_into_screen();

}  // namespace platform::accessibility
