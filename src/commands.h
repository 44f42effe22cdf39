// The command operations that do more than forward one call: the main-thread
// ones with steps of their own ("prefs_set", "profile_auto", "probe") and the
// bodies of the task commands.
#pragma once

#include <string>

#include "error.h"
#include "json.h"
#include "platform/shell.h"
#include "prefs.h"

namespace commands {

// Which private interfaces this system offers, and its version.
struct ProbeReport {
  bool modes = false;
  bool info = false;
  bool ddc = false;
  bool virtual_display = false;
  std::string macos;
};

// Never fails: a missing function or class only clears its flag, a
// "sw_vers" that cannot run leaves `macos` empty. Nothing is cached.
ProbeReport probe();
json::Json to_json(const ProbeReport& r);

// Saves the preferences; when the icon placement changed, applies it and
// shows the main window. Returns the record as saved.
Result<prefs::Prefs> prefs_set(platform::shell::App& app, const prefs::Prefs& p);

}  // namespace commands
