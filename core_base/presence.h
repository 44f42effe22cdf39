// Launch at login: a per-user login agent that starts the program with
// "--background".
//
// set_login(label, true) writes $HOME/Library/LaunchAgents/<label>.plist,
// ten lines naming the running executable; set_login(label, false) removes
// it. Nothing here talks to launchd: it reads the file at the next login.
// Without HOME both directions succeed and touch nothing. Callers serialise
// their calls (prefs does).
//
// launched_at_login() tells whether this process was started by the agent:
// one of its arguments, the program path included, is exactly
// "--background" (byte for byte; "--Background" or "--background=1" do not
// count). The entry point records the arguments with set_args; until it
// does, the arguments the system started the process with are used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace core_base::presence {

inline constexpr std::string_view BACKGROUND_FLAG = "--background";

// Writes (on) or removes (off) the login agent named `label`. Writing
// names the running executable and replaces the file whole (through a
// temporary file, so a failed write never leaves half an agent behind);
// removing flushes its folder too, so a removed agent stays gone after a
// power cut;
// removing a file that is not there succeeds. Errors carry the system's
// text, or "app path is not UTF-8".
Result<void> set_login(std::string_view label, bool on);

// The agent's text for a label and an executable path.
std::string agent_plist(std::string_view label, std::string_view exe);

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"; quotes stay.
std::string escape_xml(std::string_view text);

// Records the process arguments (the program path first).
void set_args(std::vector<std::string> args);
bool launched_at_login();

}  // namespace core_base::presence
