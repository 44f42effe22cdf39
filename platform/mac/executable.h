// The running executable's own path, as the system reports it for this
// process (what a program copies when it installs itself somewhere).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace platform::executable {

// The absolute path of the running executable.
std::expected<std::string, std::error_code> current_path();

// Tests run the program's code inside the test binary; they name the
// program's real executable here (nothing: the system's answer again).
void set_path_for_test(std::optional<std::string> path);

}  // namespace platform::executable
