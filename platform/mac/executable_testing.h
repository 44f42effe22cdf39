// The stand-in's side of executable.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/executable.h"

namespace platform::executable {

// Tests run the program's code inside the test binary; they name the
// program's real executable here (nothing: the system's answer again).
void set_path_for_test(std::optional<std::string> path);

}  // namespace platform::executable
