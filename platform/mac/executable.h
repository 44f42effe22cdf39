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

}  // namespace platform::executable
