// Where the system's own folders are: the files the program installs with
// administrator rights (the fan helper under /Library/PrivilegedHelperTools,
// its property list under /Library/LaunchDaemons, the display override
// folders under /Library/Displays), the helper's log in /var/log and its
// socket in /var/run.
//
// On a Mac a system path is where it says. The simulated Mac keeps those
// folders inside its own home ($TMPDIR/tessaron-sim/, platform/sim/sim.h):
//   resolve("/Library/LaunchDaemons/x.plist")
//     -> "$TMPDIR/tessaron-sim/Library/LaunchDaemons/x.plist"
// The program builds every such path, including those in the scripts it
// runs as root, through resolve().
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::system_paths {

// Makes sure the folders system paths lie in may be trusted with what the
// program writes there, before it writes anything: on a Mac they are the
// system's own; the simulated Mac's home is made, or refused when another
// user made it, may write in it or may change a folder on the way to it (a
// sentence that names the folder and says why; platform::claim_sim_root()).
std::expected<void, std::string> prepare();

// `absolute` ("/...") as it lies on this machine.
std::filesystem::path resolve(std::string_view absolute);

}  // namespace platform::system_paths
