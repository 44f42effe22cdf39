// launchd of the simulated Mac, driven by its command-line tool.
//
// Administrator scripts (see osascript.h) run with a folder of stand-in
// tools first on PATH: the Mac-only commands the program's scripts use.
//   launchctl bootstrap system PLIST   loads the property list: reads Label,
//                                      ProgramArguments, StandardErrorPath,
//                                      RunAtLoad and KeepAlive, and starts
//                                      the program (again after it ends,
//                                      1 s later, while KeepAlive holds).
//                                      A program whose machine folder is
//                                      removed gets SIGTERM within 5 s and
//                                      is not started again.
//                                      As launchd's jobs are nobody's
//                                      children, the program runs in a
//                                      session of its own (no terminal's
//                                      Ctrl-C reaches it), with only its
//                                      standard descriptors and every
//                                      signal at its default action.
//                                      Fails with 37 when already loaded, 5
//                                      when the file cannot be read.
//   launchctl bootout system/LABEL     SIGTERM to the program, waits for it
//                                      (SIGKILL after 5 s) and unloads.
//                                      Fails with 3 when not loaded.
//   launchctl print system/LABEL       0 while loaded, 113 otherwise.
//   xattr -c FILE                      succeeds for an existing file.
//   chown USER:wheel FILE              the group wheel is group 0 here.
// The simulated launchd keeps its services in $SIM/var/db/launchd
// (LABEL.loaded holds the property list's path, LABEL.pid the program's,
// written before the program runs; each file is written as a new one and
// renamed over the last, so a link found at its name is not followed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::launchctl {

// Writes the stand-in tools into `dir` (made when missing; nothing when it
// is not a folder of this user), each a new file renamed over the last.
void write_tools(const std::filesystem::path& dir);
// The folder the administrator scripts get first on PATH (tools written).
std::filesystem::path tools_dir();

// Whether a system-domain service is loaded.
bool loaded(const std::string& label);
// The pid of its running program, when there is one.
std::optional<int> pid(const std::string& label);
// Unloads a service as "launchctl bootout system/LABEL" does; true when it
// was loaded.
bool bootout(const std::string& label);

}  // namespace platform::launchctl
