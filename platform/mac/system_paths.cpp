/*
 * Both functions defer to platform/sim: prepare() claims the simulated home and passes on its
 * refusal text, and resolve() maps through system_path().
 */
#include "platform/mac/system_paths.h"

#include "platform/sim/sim.h"

namespace platform::system_paths {

std::expected<void, std::string> prepare() {
  if (auto root = claim_sim_root(); !root) return std::unexpected(root.error());
  return {};
}

std::filesystem::path resolve(std::string_view absolute) { return system_path(absolute); }

}  // namespace platform::system_paths
