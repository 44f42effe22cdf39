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
//                                      removed, replaced or opened to
//                                      others gets SIGTERM within 5 s, and
//                                      nothing is started again there:
//                                      launchctl, and its supervisor before
//                                      every start, check that the root is
//                                      the folder the program checked when
//                                      it wrote the tool (held open by the
//                                      supervisor, so its number stays its).
//                                      As launchd's jobs are nobody's
//                                      children, the program runs in a
//                                      session of its own (no terminal's
//                                      Ctrl-C reaches it), with only its
//                                      standard descriptors and every
//                                      signal at its default action.
//                                      Fails with 37 when already loaded, 5
//                                      when the file cannot be read.
//   launchctl bootout system/LABEL     SIGTERM to the program, waits for it
//                                      (SIGKILL after 5 s) and unloads. The
//                                      pid file only says where to look: a
//                                      process is stopped only when it is
//                                      the child of the service's own
//                                      supervisor.
//                                      Fails with 3 when not loaded.
//   launchctl print system/LABEL       0 while loaded, 113 otherwise.
//   (Any of them, on a root that is not the one checked: 1, and on
//   standard error "launchctl: the simulated Mac's folder ROOT was removed
//   or replaced since the program started".)
//   xattr -c FILE                      succeeds for an existing file.
//   chown USER:wheel FILE              the group wheel is group 0 here.
// What they make is closed to others whatever the umask (umask 022).
// The simulated launchd keeps its services in $SIM/var/db/launchd
// (LABEL.loaded holds the property list's path, LABEL.pid the program's,
// written before the program runs; each file is written as a new one and
// renamed over the last, so a link found at its name is not followed).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::launchctl {

// The folder the administrator scripts get first on PATH, with the tools
// written into it (each a new file renamed over the last): .tools in the
// root, while the root is the folder this process checked
// (platform::sim_root_unchanged()) and .tools a folder of this user that no
// one else can write. The tools run as the program's user, root maybe: one
// that another user could have put there is never handed out; the error
// says which folder and why.
std::expected<std::filesystem::path, std::string> tools_dir();

// Whether a system-domain service is loaded.
bool loaded(const std::string& label);
// The pid of its running program, when there is one.
std::optional<int> pid(const std::string& label);
// Unloads a service as "launchctl bootout system/LABEL" does; true when it
// was loaded.
bool bootout(const std::string& label);

}  // namespace platform::launchctl
