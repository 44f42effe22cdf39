// Role choice of the one executable.
//
// "--helper" as the first argument (exactly, byte for byte) runs the root
// fan-helper daemon with the user id that follows; anything else runs the
// user application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace main_role {

enum class Role { Application, Helper };

struct Choice {
  Role role;
  uint32_t uid;  // helper only; 4294967295 when absent or invalid
};

// The role for a list of process arguments (the program path first).
Choice choose_role(const std::vector<std::string>& args);

// A decimal unsigned 32-bit number with an optional leading "+"; no spaces,
// no "-", no overflow.
std::optional<uint32_t> parse_uid(const std::string& text);

// Chooses the role and runs it; returns the process's exit status: the
// daemon's, or 1 when the application could not be built (a start that
// ends with nothing running and no copy handed over to always ends with 1).
// Either role first makes sure the system's folders may be trusted
// (platform/mac/system_paths.h): when not, it says why on stderr
// ("Tessaron: the simulated Mac's folder ...") and returns 1 at once.
int dispatch_role(int argc, char** argv);

}  // namespace main_role
