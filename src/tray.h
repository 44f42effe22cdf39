// The menu-bar item, its menu and the program's windows.
#pragma once

#include "platform/shell.h"

namespace tray {

// Shows, un-minimises and focuses "main". Any thread may call it.
void show_main(platform::shell::App& app);

}  // namespace tray
