// Runs a program and captures its output: what the stand-ins need to run
// the real /bin/sh and their own tools.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::subprocess {

struct Output {
  int status = 0;  // exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv[0]` (an absolute path) with `argv`, the environment of this
// process with `env` set on top ("NAME", "value"), standard input from
// /dev/null, no signal blocked and SIGPIPE at its default action, and waits
// for it. Fails only when it cannot be started.
std::expected<Output, std::error_code> run(const std::vector<std::string>& argv,
                                           const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace platform::subprocess
