#include "platform/mac/system_paths.h"

#include "platform/sim/sim.h"

namespace platform::system_paths {

std::filesystem::path resolve(std::string_view absolute) { return system_path(absolute); }

}  // namespace platform::system_paths
