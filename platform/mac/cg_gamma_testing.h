// The stand-in's side of cg_gamma.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/cg_gamma.h"

namespace platform::cg_gamma {

struct Formula {
  float red_min, red_max, red_gamma;
  float green_min, green_max, green_gamma;
  float blue_min, blue_max, blue_gamma;
  bool operator==(const Formula&) const = default;
};

// The formula a display shows now; none when it shows the system's own.
std::optional<Formula> formula(CGDirectDisplayID display);

}  // namespace platform::cg_gamma
