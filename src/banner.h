// The native on-screen indicator: a small borderless panel with a
// translucent backdrop, an optional coloured wash, a symbol and a bar of 16
// segments. Two styles, each with its own panel kept for the life of the
// process: native (a 306 x 64 strip) and classic (a 200 x 200 square).
//
// Everything here runs on the main thread; other threads post the *_task
// calls through the shell (tray::hud does). The panels are built on first
// use; a show only changes images, colours, alphas and frames, so a held key
// can update the indicator at the worker's pace.
//
//   show(p)         builds the slot if needed, updates it, slides it in
//                   (8 points down while it fades in, 0.22 s) or glides an
//                   already shown panel to its place; hides the other style
//   fade(slot)      0.3 s to transparent; the panel still counts as shown
//   close(slot)     transparent at once, no longer shown
//   settle(slot)    the bar back to rest after a bounce (0.35 s)
//   set_moving(...) the preview the user drags to a place of their own;
//                   while moving, fade and close leave the panel alone and a
//                   show keeps its frame
//
// A missing AppKit class or a failed creation leaves the slot empty: the
// show is skipped and the next one tries again. An unknown symbol keeps the
// previous icon.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/mac/appkit.h"

namespace banner {

inline constexpr uint8_t kNative = 0;
inline constexpr uint8_t kClassic = 1;

// Panel size of a style, in points.
struct Size {
  double width, height;
};
Size size_of(uint8_t slot);

struct Params {
  double x = 0, y = 0;  // top-left corner, global points, y downwards
  std::string symbol;
  uint32_t lit = 0;  // segments, 0..16
  double main_height = 0;
  double bg_opacity = 1, icon_opacity = 1, bar_opacity = 1;  // fractions
  uint32_t bg_kind = 0;  // system 0, none 1, match 2, custom 3
  std::array<uint32_t, 2> bg_colors{};
  uint32_t tint_kind = 0;  // auto 0, accent 1, custom 2
  std::array<uint32_t, 2> tint_colors{};
  uint8_t slot = kNative;
  bool bounce = false;
};

// The colours and opacities a show gives the panel's parts.
struct Look {
  platform::appkit::Color ink;    // the icon's tint
  platform::appkit::Color lit;    // lit segments
  platform::appkit::Color unlit;  // the other segments
  std::optional<platform::appkit::Color> wash;
  bool backdrop_hidden = false;
  double backdrop_alpha = 1, icon_alpha = 1, bar_alpha = 1;
  bool operator==(const Look&) const = default;
};
Look look(const Params& p, bool dark);

// The symbol actually drawn and its point size.
struct Icon {
  std::string symbol;
  double size = 0;
  bool operator==(const Icon&) const = default;
};
Icon icon_for(const std::string& symbol, uint32_t lit, uint8_t slot);

// Segment i's frame inside the panel for a swell 0 (rest) .. 1 (bounce).
platform::appkit::Rect segment_frame(uint8_t slot, int i, double swell);

void show(const Params& p);
void close(uint8_t slot);
void fade(uint8_t slot);
void settle(uint8_t slot);
void layout_bar(uint8_t slot, double swell);
void close_all();
// Enters (on) or leaves moving mode; the panel's top-left origin in global
// points, or none when no slot of that style exists (or, leaving, is not
// moving).
std::optional<std::pair<double, double>> set_moving(const Params& p, bool on, double x, double y,
                                                    double main_height);

// The slot's panel, shown flag and moving flag (tests and the screen).
struct SlotState {
  platform::appkit::Panel* panel = nullptr;
  bool shown = false;
  bool moving = false;
};
SlotState slot_state(uint8_t slot);

}  // namespace banner
