// The on-screen indicator of the tray module and its placement.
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
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "banner.h"
#include "error.h"
#include "json.h"
#include "keys.h"
#include "platform/shell/shell.h"

namespace tray {

using platform::shell::App;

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
