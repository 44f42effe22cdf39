// The menu-bar item, its menu and the program's windows.
#pragma once

#include "platform/shell.h"
#include "prefs.h"

namespace tray {

// Shows, un-minimises and focuses "main". Any thread may call it.
void show_main(platform::shell::App& app);

// Dock icon for both and dock; menu-bar item for both and menubar.
void apply_presence(platform::shell::App& app, prefs::Presence presence);

}  // namespace tray
