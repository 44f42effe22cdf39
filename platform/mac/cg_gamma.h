// CoreGraphics' gamma transfer: one formula per display (minimum, maximum
// and gamma per channel), and the restore of the system's colour settings.
//
// A display without a formula shows the system's own transfer (identity),
// and so does a display that a configuration transaction changed (a mode
// switch, switched off or on) until a formula is written again.
// The calls go into the display server's log, and the server's failure
// switches apply to them (display_server::script with the call's name); a
// display the server does not know refuses a formula with
// kCGErrorIllegalArgument.
#pragma once

#include <optional>

#include "platform/mac/core_graphics.h"

using CGGammaValue = float;

CGError CGSetDisplayTransferByFormula(CGDirectDisplayID display, CGGammaValue red_min, CGGammaValue red_max,
                                      CGGammaValue red_gamma, CGGammaValue green_min, CGGammaValue green_max,
                                      CGGammaValue green_gamma, CGGammaValue blue_min, CGGammaValue blue_max,
                                      CGGammaValue blue_gamma);
void CGDisplayRestoreColorSyncSettings();

namespace platform::cg_gamma {

}  // namespace platform::cg_gamma
