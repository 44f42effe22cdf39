// System programs the program runs, as the simulated Mac answers them.
//
// run("sw_vers", {"-productVersion"}) answers the machine's macOS version
// from the "os" section of machine.json, like the real program: the
// version and a line feed on standard output. A test can make a program
// impossible to start (set_missing) or give it other output.
//
// run("open", {link}) opens a link as the system would: the Accessibility
// privacy link opens that pane of the simulated system settings
// (accessibility_pane_open). It runs a
// real (short-lived) child process, which the caller must wait for like
// any other.
//
// Programs that need more than a canned answer (osascript, launchctl, ps)
// have stand-ins of their own.
#pragma once

#include <string>
#include <vector>

namespace platform::programs {

struct Outcome {
  bool started = false;  // false: the program could not be run
  int status = 0;
  std::string out;
  std::string err;
};

Outcome run(const std::string& program, const std::vector<std::string>& args);

// Test switches.
void set_missing(const std::string& program, bool missing);
// The argument lists `program` was run with, oldest first (of the latest
// 1000 runs of any program).
std::vector<std::vector<std::string>> runs(const std::string& program);
// Whether the Accessibility pane of the system settings is open (the person
// at the simulated screen closes it again).
bool accessibility_pane_open();
void set_accessibility_pane_open(bool open);

}  // namespace platform::programs
