// The stand-in's side of host_stats.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/host_stats.h"

namespace platform::host_stats {

// The latest 1000 calls, oldest first: "host_processor_info", "host_statistics64",
// "sysctlbyname hw.memsize", …
std::vector<std::string> calls();
void clear_calls();
// Makes the call logged as `call` fail from now on ("host_statistics64",
// "sysctlbyname vm.swapusage", …).
void fail(const std::string& call);

}  // namespace platform::host_stats
