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

#include <filesystem>
#include <string_view>

namespace platform::system_paths {

// `absolute` ("/...") as it lies on this machine.
std::filesystem::path resolve(std::string_view absolute);

}  // namespace platform::system_paths
