// Start-up and shutdown of the user application.
#pragma once

#include <string>
#include <vector>

namespace lib {

// Runs the user application; returns only when building the application
// failed (the process then ends with status 0).
void run(const std::vector<std::string>& args);

}  // namespace lib
