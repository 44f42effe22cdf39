// CoreGraphics' gamma transfer: one formula per display (minimum, maximum
// and gamma per channel), and the restore of the system's colour settings
// (the simulated Mac).
//
// A display without a formula shows the system's own transfer (identity).
// Every call is logged with its time, display and values. A failure switch
// makes the next calls return a CoreGraphics error code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/clock.h"

namespace platform::cg_gamma {

using CGError = int32_t;
using CGDirectDisplayID = uint32_t;
using CGGammaValue = float;

constexpr CGError kCGErrorSuccess = 0;
constexpr CGError kCGErrorFailure = 1000;
constexpr CGError kCGErrorIllegalArgument = 1001;

CGError CGSetDisplayTransferByFormula(CGDirectDisplayID display, CGGammaValue red_min, CGGammaValue red_max,
                                      CGGammaValue red_gamma, CGGammaValue green_min, CGGammaValue green_max,
                                      CGGammaValue green_gamma, CGGammaValue blue_min, CGGammaValue blue_max,
                                      CGGammaValue blue_gamma);
void CGDisplayRestoreColorSyncSettings();

// ---- the simulation ----

struct Formula {
  float red_min, red_max, red_gamma;
  float green_min, green_max, green_gamma;
  float blue_min, blue_max, blue_gamma;
  bool operator==(const Formula&) const = default;
};

// One call as the system saw it: a formula for a display, or (no display) a
// restore of every display.
struct Call {
  clock::Instant at;
  std::optional<CGDirectDisplayID> display;
  Formula formula{};
  CGError result = 0;
};
std::vector<Call> calls();
void clear_calls();

// The formula a display shows now; none when it shows the system's own.
std::optional<Formula> formula(CGDirectDisplayID display);

// Formula writes fail with `code` (0: succeed again).
void set_failing(CGError code);

}  // namespace platform::cg_gamma
