// osascript of the simulated Mac, for the one statement the program sends:
//
//   osascript -e 'do shell script "<script>" with administrator privileges'
//
// The AppleScript string is really parsed (\" and \\ unescaped, also \n,
// \r and \t), the administrator prompt is answered as the test or the
// person at the simulated screen chose, and the script runs with /bin/sh
// against the simulated Mac: the program builds its system paths through
// platform/mac/system_paths.h, and the Mac-only tools (launchctl, xattr,
// chown with the group wheel) come first on PATH (launchctl.h). It runs
// with umask 022, as a Mac runs it, and only while the simulated Mac's
// folder is the one the program checked: else nothing runs, and the
// status is 1 with that folder and why on standard error (the text of
// launchctl::tools_dir()).
//
// Results as the real tool gives them: exit status 0 and the script's
// output on success; otherwise status 1 and on standard error
//   0:<n>: execution error: <script's error output> (<its exit status>)
//   0:<n>: execution error: User canceled. (-128)          prompt cancelled
//   0:<n>: syntax error: ... (-2741)                        not that statement
// where <n> is the statement's length.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/subprocess.h"

namespace platform::osascript {

using Output = subprocess::Output;

// Runs osascript with `args` (without the program name). Fails only when
// the tool cannot be started (see set_missing).
std::expected<Output, std::error_code> run(const std::vector<std::string>& args);

// ---- the stand-in's side ----

// The user's answer to the next administrator prompts: true cancels them.
void set_cancel(bool cancel);
// The tool cannot be started (as when it is not on the search path).
void set_missing(bool missing);
// The argument lists of the latest 1000 runs, oldest first.
std::vector<std::vector<std::string>> calls();
// The latest 1000 scripts that ran as root, oldest first.
std::vector<std::string> scripts();

}  // namespace platform::osascript
