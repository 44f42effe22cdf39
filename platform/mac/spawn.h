// Running the system's programs, as posix_spawn and a wait do on a Mac: the
// program is named as on the command line ("sw_vers", "/bin/ps"), gets the
// arguments, this process's environment with `env` set on top and standard
// input from /dev/null, and its exit status and output come back once it
// has ended.
//
// The programs the program runs, and who answers them on the simulated Mac:
//   "sw_vers", "open"            platform/sim/programs.h
//   "/bin/ps"                    platform/sim/ps.h (the machine's real processes)
//   "osascript"                  platform/sim/osascript.h (administrator prompt,
//                                the script run against the simulated Mac)
// Any other program cannot be started. Of these, only ps reads its
// environment.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/subprocess.h"

namespace platform::spawn {

using Output = subprocess::Output;
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs `program` and waits for it. Fails only when it cannot be started
// (ENOENT when there is no such program).
std::expected<Output, std::error_code> run(const std::string& program, const std::vector<std::string>& args,
                                           const Env& env = {});

}  // namespace platform::spawn
