#include "tray.h"

namespace tray {

void show_main(platform::shell::App& app) {
  if (!app.window("main")) return;
  // Each request stands alone: a failed one does not stop the next.
  app.show("main");
  app.update_window("main", [](platform::shell::WindowState& w) { w.minimized = false; });
  app.focus("main");
}

}  // namespace tray
