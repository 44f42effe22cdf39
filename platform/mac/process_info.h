// Foundation's process information on the simulated Mac: the system's
// thermal state.
//
// The "process_info" section of machine.json says whether the class exists
// and what the thermal state is: {"class": true, "thermal_state": 0}
// (0 nominal, 1 fair, 2 serious, 3 critical; the system never reports
// anything else, but the section may, to test the callers).
#pragma once

#include <cstdint>

namespace platform::process_info {

struct NSProcessInfo;

// The class's shared object; null when the class is missing.
const NSProcessInfo* processInfo();
int64_t thermalState(const NSProcessInfo* info);

}  // namespace platform::process_info
