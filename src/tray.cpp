#include "tray.h"

namespace tray {

void show_main(platform::shell::App& app) {
  if (!app.window("main")) return;
  // Each request stands alone: a failed one does not stop the next.
  app.show("main");
  app.update_window("main", [](platform::shell::WindowState& w) { w.minimized = false; });
  app.focus("main");
}

void apply_presence(platform::shell::App& app, prefs::Presence presence) {
  const int order = static_cast<int>(presence);  // both 0, dock 1, menubar 2, hidden 3
  app.set_dock_icon(order <= 1);
  app.set_tray_visible(order % 2 == 0);
}

}  // namespace tray
