// What the system does with a media key that no event tap removed: the
// brightness keys step the built-in display under the pointer in sixteenths,
// the volume keys step the default output's volume in sixteenths, the mute
// key toggles its mute; each shows the system's own indicator (platform/mac/osd.h)
// on the display under the pointer. Key ups, Option + volume (the sound
// settings on a real system) and brightness keys over other displays do
// nothing here.
#pragma once

#include <cstdint>

#include "platform/mac/core_graphics.h"

namespace platform::system_keys {

void handle(uint16_t key, bool down, uint64_t flags, CGPoint at);

}  // namespace platform::system_keys
