// The stand-in's side of iokit_stats.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/iokit_stats.h"

namespace platform::iokit_stats {

// Services handed out and not yet released.
long open_services();

}  // namespace platform::iokit_stats
