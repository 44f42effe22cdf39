// Runs a program and captures its output: what the stand-ins need to run
// the real /bin/sh and their own tools.
//
// A program started here gets only its standard descriptors (0, 1, 2),
// every signal at its default action and no signal blocked, whatever this
// process holds open, ignores or blocks (it blocks its quit signals in every
// thread, and a socket it listens on must close with it, not live on in a
// daemon it started), and the limit of open descriptors this process
// started with, however far it raised its own (raise_descriptor_limit()).
#pragma once

#include <sys/resource.h>

#include <expected>
#include <optional>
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

// Starts `argv[0]` (an absolute path) with `argv` and this process's
// environment, in a session of its own, with standard input and output on
// /dev/null, and does not wait for it: it is nobody's child here (started
// through an intermediate process that is waited for), so it leaves no
// zombie behind. Fails only when it cannot be started, with the errno of
// the step that failed: exec's for a program that cannot run (ENOENT
// missing, EACCES a folder or not executable, ENOEXEC not a program).
std::expected<void, std::error_code> start_detached(const std::vector<std::string>& argv);

// Raises this process's soft limit of open descriptors to `wanted`, at
// most the hard limit (never lowers it), and returns the limits now in
// effect; none when they cannot be read. The soft limit before the first
// raise is remembered: programs started here get it back, since a program
// may rely on its usual limit (select() on descriptors past 1024 fails).
std::expected<rlimit, std::error_code> raise_descriptor_limit(rlim_t wanted);
// The limits programs started here get back; none before a raise.
std::optional<rlimit> descriptor_limit_started_with();

}  // namespace platform::subprocess
