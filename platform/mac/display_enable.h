// Switching a display off and on while it stays connected: the window
// server's private enable function, found by name at run time
// (platform/mac/dlfcn.h), inside a configuration transaction.
//
//   SLSConfigureDisplayEnabled(config, display u32, enabled bool) -> CGError
//   CGSConfigureDisplayEnabled   the same function under its older name
//
// The change is staged and takes effect when the transaction completes. A
// display switched off leaves the online list (CGGetOnlineDisplayList) but
// stays known to the server, so it can be switched on again by number; its
// state is the display's "enabled" key (default true).
#pragma once

#include <vector>

#include "platform/mac/dlfcn.h"
#include "platform/sim/display_server.h"

namespace platform::display_enable {

}  // namespace platform::display_enable
