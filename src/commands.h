// The command operations that do more than forward one call: the main-thread
// ones with steps of their own ("prefs_set", "profile_auto", "probe") and the
// bodies of the task commands.
#pragma once

#include "error.h"
#include "platform/shell.h"
#include "prefs.h"

namespace commands {

// Saves the preferences; when the icon placement changed, applies it and
// shows the main window. Returns the record as saved.
Result<prefs::Prefs> prefs_set(platform::shell::App& app, const prefs::Prefs& p);

}  // namespace commands
