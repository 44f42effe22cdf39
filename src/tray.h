// The menu-bar item, its menu and the program's windows, and the one way the
// back end sends events to the pages.
//
// init(app) runs once during start-up: it keeps the application handle in
// APP, creates the hidden windows "quick" (the panel under the menu-bar
// item, 340 x 520) and "hud" (the thin indicator, 300 x 44, clicks pass
// through it), the menu ("Show Tessaron", "Quit") and the menu-bar item
// "main". The menu starts in English; the main page sends its language.
//
// A left click on the item toggles the quick panel, placed centred under
// the item and kept 6 points inside its monitor. The panel hides when it
// loses focus; a click within 300 ms of that hide (the click that took the
// focus away) does not reopen it. Closing the main window hides it.
//
// Events go to every page, and only once init has stored the handle; before
// that, and whenever sending fails, they are dropped without a word.
//
// The on-screen indicator that level changes show is in tray_hud.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json.h"
#include "platform/shell/shell.h"
#include "prefs.h"

namespace tray {

using platform::shell::App;

// The stored application handle; none before init.
std::optional<App> app();

// The two menu items, kept in the application's managed state so that the
// menu can be relabelled later.
struct MenuItems {
  std::string show;
  std::string quit;
};

// The menu's labels for a two-letter language code; English for any other.
struct MenuLabels {
  std::string_view show;
  std::string_view quit;
};
MenuLabels menu_labels(std::string_view lang);

// Builds the windows, the menu and the menu-bar item; the first failure
// stops it.
Result<void> init(App& app);

// Shows, un-minimises and focuses "main". Any thread may call it.
void show_main(App& app);

// Dock icon for both and dock; menu-bar item for both and menubar.
void apply_presence(App& app, prefs::Presence presence);

// Resizes the quick panel to 340 x height, height kept within 120..832.
void fit_quick(double height);

// Relabels the menu in the language `lang`.
void set_language(App& app, std::string_view lang);

// Where the quick panel goes (physical pixels) for the item's rectangle and
// the monitor under it (none: centred on the item, unscaled margins).
struct Position {
  int32_t x = 0, y = 0;
};
Position quick_position(const platform::shell::Rect& item, const std::optional<platform::shell::Monitor>& monitor);

// Handlers of the menu-bar item, the menu and every window.
void on_icon_event(App& app, const platform::shell::TrayEvent& event);
void on_menu_event(App& app, const std::string& item);
void on_window_event(App& app, const std::string& window, const std::string& event);

// Put the "quick" or "hud" window at its level (101, 1500). Main thread.
void raise_quick_task(App& app);
void raise_hud_task(App& app);

// Events to every page.
void notify(std::string_view event);                          // no payload
// "displays-changed": the online displays or a display's mode changed.
void displays_changed();
void brightness_changed(uint32_t display, uint8_t percent);  // "brightness"
void volume_changed(uint8_t pct, bool muted);                // "volume"
// Any event with a JSON payload: "hud" goes this way.
void emit(std::string_view event, const json::Json& payload);

}  // namespace tray
