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
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "banner.h"
#include "error.h"
#include "keys.h"
#include "platform/shell.h"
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

// ---- the on-screen indicator ----
//
// hud(display, muted, pct) shows the indicator for a level change in the
// style of the key settings (read afresh each time):
//   native, classic  a banner (banner.h) at its place on `display`
//   system           the system's own indicator; when the system has none,
//                    a classic banner at its usual place, fully opaque, with
//                    the system backdrop and automatic colours
//   minimal          the "hud" window, filled by the "hud" event
// muted is none for brightness. Showing one kind removes the other. Every
// show bumps HUD_GEN and starts a timer thread that hides what it showed
// 1.5 s later (a banner fades for 0.3 s, then closes) unless a newer show
// came meanwhile. Nothing is reported back: the indicator is best effort.
//
// hud_preview() shows brightness 50 % on the main display. banner_move(on)
// enters (true) or leaves (false) the mode in which the user drags the
// preview banner; leaving stores the place as `spot` (place custom) of the
// display that holds the banner's centre. Leaving always ends the banner
// that entered, even when the style changed meanwhile; entering with the
// other style releases the banner that was moving. Errors: "no app" before init,
// the shell's or the settings file's error text.

// Counts indicator shows; a timer acts only while it still holds its value.
extern std::atomic<uint64_t> HUD_GEN;
// Whether the "hud" window carries its vibrancy effect now.
extern std::atomic<bool> HUD_EFFECTS;

void hud(uint32_t display, std::optional<bool> muted, uint8_t pct);
void hud_preview();
Result<void> banner_move(bool on);
void hide_hud(App& app);

// Display bounds in global points, y downwards.
struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

// The fractions of the free area for a place (custom: the spot); none for auto.
std::optional<std::pair<double, double>> place_fractions(keys::Place place, std::array<uint16_t, 2> spot);
// A banner's top-left corner on a display with these bounds.
std::pair<double, double> banner_origin_in(const Bounds& b, bool classic, const keys::Settings& s,
                                           bool fullscreen_front);
// The same for a display number (its bounds and full-screen state read now).
std::pair<double, double> banner_origin(uint32_t display, bool classic, const keys::Settings& s);
// The "hud" window's top-left corner.
std::pair<double, double> hud_position(const Bounds& b, const keys::Settings& s);
// The spot (thousandths of the free area) of a banner w x h at (ox, oy).
std::array<uint16_t, 2> spot_of(const Bounds& b, double ox, double oy, banner::Size size);

// Lit segments of 16 for a level.
uint32_t segments_for(uint8_t pct);
// The symbol, lit segments and bounce of a native indicator.
struct Indicator {
  std::string symbol;
  uint32_t lit = 0;
  bool bounce = false;
  bool operator==(const Indicator&) const = default;
};
Indicator indicator_for(std::optional<bool> muted, uint8_t pct, bool classic, const std::optional<std::string>& worn);
// The banner parameters (without origin and slot) the settings ask for.
banner::Params banner_params(const keys::Settings& s, double main_height);
// "#RRGGBB".
std::string hex_color(uint32_t rgb);
// The "hud" event's payload.
json::Json hud_payload(std::optional<bool> muted, uint8_t pct, const std::string& label, const keys::Settings& s);
// Makes `wanted` the window's effect state: applies it only when it
// differs from `flag`, and keeps the new state only when `apply` took it.
void change_effects(std::atomic<bool>& flag, bool wanted, const std::function<bool(bool)>& apply);

}  // namespace tray
