/*
 * Builds and drives the on-screen indicator panels, one lazily built Slot per style, kept in a
 * per-thread array. show() builds the slot on first use and hides the other style. It then colours
 * the parts through look() and icon_for() and fades and slides the panel into place inside an
 * animation group. fade, close and settle later act on that same slot. set_moving turns a slot
 * into a draggable preview: while its moving flag is set, close and fade leave the panel alone and
 * show keeps its frame. Each call that touches a panel first takes ak::lock().
 */
#include "banner.h"

#include <algorithm>
#include <vector>

#include "platform/mac/objc.h"

namespace banner {
namespace {

namespace ak = platform::appkit;
using ak::Color;
using ak::Rect;

constexpr uint32_t kNonActivatingPanel = 128;
constexpr int kLevel = 1500;
// Can join all spaces, stationary, ignores window cycling, full-screen auxiliary.
constexpr uint32_t kCollection = 337;
constexpr int kCustomBox = 4;

struct Slot {
  // Kept in bar order, so index i is segment i for segment_frame and for the lit count.
  std::vector<ak::View*> segments;
  ak::Panel* panel = nullptr;
  ak::View* backdrop = nullptr;
  ak::View* wash = nullptr;
  ak::View* icon = nullptr;
  ak::View* bar = nullptr;
  // Set from the slot index by build, so layout_bar lays out the segments for the right style.
  uint8_t style = kNative;
  // True from the first show until close; a fade leaves it set.
  bool shown = false;
  bool moving = false;
};

// Main thread only.
thread_local std::array<std::optional<Slot>, 2> SLOTS;

// Checks at run time that an Objective-C class exists; build and in_group fall back or give up
// when one is absent.
bool has(const char* cls) { return platform::objc::get_class(cls) != nullptr; }

ak::View* effect_view(ak::Kind kind, Rect frame, int material, double radius) {
  ak::View* v = ak::new_view(kind, frame);
  if (!v) return nullptr;
  v->material = material;
  v->active = true;
  v->layer_backed = true;
  v->corner_radius = radius;
  v->masks_to_bounds = true;
  return v;
}

ak::View* box_view(Rect frame, double border, double radius) {
  ak::View* v = ak::new_view(ak::Kind::Box, frame);
  if (!v) return nullptr;
  v->box_type = kCustomBox;
  v->title_none = true;
  v->border_width = border;
  v->corner_radius = radius;
  return v;
}

// If a required class is missing or any view fails to be created, build returns none before the
// panel is configured or any view is attached.
std::optional<Slot> build(uint8_t style) {
  for (const char* cls : {"NSPanel", "NSView", "NSBox", "NSImageView", "NSVisualEffectView", "NSColor"})
    if (!has(cls)) return std::nullopt;
  const bool classic = style == kClassic;
  const Size sz = size_of(style);
  const Rect whole{0, 0, sz.width, sz.height};
  Slot s;
  s.style = style;
  s.panel = ak::new_panel(whole, kNonActivatingPanel);
  ak::View* content = ak::new_view(ak::Kind::View, whole);
  if (classic) {
    // Only the native style uses the glass view, and only when that class exists; classic always
    // uses an effect view with a radius of 18 instead of 32.
    s.backdrop = effect_view(ak::Kind::EffectView, whole, 6, 18);
  } else if (has("NSGlassEffectView")) {
    s.backdrop = effect_view(ak::Kind::GlassView, whole, 0, 32);
    if (s.backdrop) s.backdrop->style = 1;
  } else {
    s.backdrop = effect_view(ak::Kind::EffectView, whole, 13, 32);
  }
  s.wash = box_view(whole, 0, classic ? 18 : 32);
  s.icon = ak::new_view(ak::Kind::ImageView, classic ? Rect{40, 54, 120, 120} : Rect{18, 18, 28, 28});
  s.bar = ak::new_view(ak::Kind::View, whole);
  if (!s.panel || !content || !s.backdrop || !s.wash || !s.icon || !s.bar) return std::nullopt;

  auto g = ak::lock();
  ak::Panel& p = *s.panel;
  p.opaque = false;
  p.clear_background = true;
  p.shadow = false;
  p.level = kLevel;
  p.ignores_mouse = true;
  p.hides_on_deactivate = false;
  p.collection_behavior = kCollection;
  s.wash->hidden = true;
  for (ak::View* v : {s.backdrop, s.wash, s.icon, s.bar}) ak::add_subview(content, v);
  p.content = content;
  // Segments start at rest (swell 0). Classic segments get a one-point, half-transparent black
  // border; native ones get no border and a one-point corner radius.
  for (int i = 0; i < 16; ++i) {
    ak::View* seg = classic ? box_view(segment_frame(style, i, 0), 1, 0) : box_view(segment_frame(style, i, 0), 0, 1);
    if (!seg) return std::nullopt;
    if (classic) seg->border_color = ak::Color{0, 0, 0, 0.5};
    ak::add_subview(s.bar, seg);
    s.segments.push_back(seg);
  }
  return s;
}

double luminance(uint32_t c) {
  const double r = ((c >> 16) & 0xFF) / 255.0, g = ((c >> 8) & 0xFF) / 255.0, b = (c & 0xFF) / 255.0;
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// Runs `changes` in an animation group when the system has one.
template <typename F>
void in_group(double secs, F changes) {
  const bool grouped = has("NSAnimationContext");
  // The ease-out curve is asked for only when the timing-function class exists; otherwise an empty
  // name is passed.
  if (grouped) ak::begin_group(secs, has("CAMediaTimingFunction") ? "easeOut" : "");
  changes();
  if (grouped) ak::end_group();
}

bool is_dark() { return ak::appearance_name().find("Dark") != std::string::npos; }

Slot* slot_at(uint8_t slot) {
  // Null for an index above 1, or for a slot not yet built or whose build failed.
  if (slot > 1 || !SLOTS[slot]) return nullptr;
  return &*SLOTS[slot];
}

}  // namespace

Size size_of(uint8_t slot) { return slot == kClassic ? Size{200, 200} : Size{306, 64}; }

Look look(const Params& p, bool dark) {
  // Index 0 of each colour pair is the light-appearance colour and index 1 the dark one.
  const size_t i = dark ? 1 : 0;
  const bool classic = p.slot == kClassic;
  const bool custom_bg = p.bg_kind == 3;
  Look l;
  if (custom_bg) {
    // With a custom background, the ink is chosen for contrast: black over a colour brighter than
    // 0.6, white otherwise.
    l.ink = luminance(p.bg_colors[i]) > 0.6 ? Color{0, 0, 0, 1} : Color{1, 1, 1, 1};
  } else {
    l.ink = ak::label_color(dark);
  }
  if (p.tint_kind == 2) {
    l.lit = ak::rgb(p.tint_colors[i]);
  } else if (p.tint_kind == 1) {
    l.lit = ak::accent_color(dark);
  } else {
    // Auto tint: classic segments are white over the system backdrop; in every other case they
    // take the ink colour.
    l.lit = classic && !custom_bg ? Color{1, 1, 1, 1} : l.ink;
  }
  // Classic unlit segments are clear and show only their borders; native ones are faint ink.
  l.unlit = classic ? ak::clear() : ak::with_alpha(l.ink, 0.22);
  if (p.bg_kind == 2) l.wash = ak::with_alpha(l.lit, 0.35);
  // A custom background takes precedence over the match wash, because it is assigned second.
  if (custom_bg) l.wash = ak::with_alpha(ak::rgb(p.bg_colors[i]), 0.85);
  l.backdrop_hidden = p.bg_kind == 1;
  l.backdrop_alpha = std::clamp(p.bg_opacity, 0.0, 1.0);
  // The icon and bar are never fully hidden by opacity (floor 0.1), while the backdrop may go to
  // 0.
  l.icon_alpha = std::clamp(p.icon_opacity, 0.1, 1.0);
  l.bar_alpha = std::clamp(p.bar_opacity, 0.1, 1.0);
  return l;
}

Icon icon_for(const std::string& symbol, uint32_t lit, uint8_t slot) {
  const bool classic = slot == kClassic;
  double size = classic ? 92 : 22;
  std::string name = symbol;
  // A sun symbol scales with the lit count from 0.8 of the base size (0 lit) to the full size (16
  // lit). For example, classic with 8 lit gives 92 * 0.9 = 82.8, and classic turns "sun.max.fill"
  // into "sun.max".
  if (symbol.starts_with("sun.")) {
    // A dim sun is drawn smaller.
    size *= 0.8 + 0.2 * static_cast<double>(lit) / 16;
    if (classic && name.ends_with(".fill")) name.resize(name.size() - 5);
  }
  return {name, size};
}

// At rest, native segments are 198/16 = 12.375 wide and 3 high, spaced one point apart from x 62
// and centred on y 32. At swell 1 they are 13 by 5 and start 5 points further left. Classic steps
// are b - 1, so neighbours overlap by one point.
Rect segment_frame(uint8_t slot, int i, double s) {
  if (slot == kClassic) {
    const double b = (175 + 10 * s) / 16, h = 7 + 2 * s;
    return {20 - 5 * s + (b - 1) * i, 25 - h / 2, b, h};
  }
  const double b = (198 + 10 * s) / 16, h = 3 + 2 * s;
  return {62 - 5 * s + (b + 1) * i, 32 - h / 2, b, h};
}

// Only animated when called inside a group, as show (swell 1) and settle (swell 0) do.
void layout_bar(uint8_t slot, double swell) {
  Slot* s = slot_at(slot);
  if (!s) return;
  auto g = ak::lock();
  for (size_t i = 0; i < s->segments.size(); ++i)
    ak::animate_frame(s->segments[i], segment_frame(s->style, static_cast<int>(i), swell));
}

void show(const Params& p) {
  if (p.slot > 1) return;
  auto g = ak::lock();
  // The other style is hidden at once, unless it is being dragged as a preview.
  if (Slot* other = slot_at(p.slot == kNative ? kClassic : kNative); other && other->shown && !other->moving) {
    ak::set_alpha(other->panel, 0);
    other->shown = false;
  }
  if (!SLOTS[p.slot]) SLOTS[p.slot] = build(p.slot);
  Slot* s = slot_at(p.slot);
  if (!s) return;
  const bool classic = p.slot == kClassic;
  const Size sz = size_of(p.slot);

  const Icon icon = icon_for(p.symbol, p.lit, p.slot);
  if (ak::symbol_exists(icon.symbol)) {
    s->icon->symbol = icon.symbol;
    s->icon->point_size = icon.size;
    s->icon->weight = classic ? -0.4 : 0.23;
  }
  const Look l = look(p, is_dark());
  s->icon->tint = l.ink;
  // Segments below the lit count take the lit colour; for example, a lit count of 5 colours
  // segments 0 to 4.
  for (size_t i = 0; i < s->segments.size(); ++i) s->segments[i]->fill = i < p.lit ? l.lit : l.unlit;
  s->wash->hidden = !l.wash;
  if (l.wash) s->wash->fill = *l.wash;
  s->backdrop->hidden = l.backdrop_hidden;
  s->backdrop->alpha = l.backdrop_alpha;
  // The wash uses the backdrop's opacity, so the two fade alike.
  s->wash->alpha = l.backdrop_alpha;
  s->icon->alpha = l.icon_alpha;
  s->bar->alpha = l.bar_alpha;

  // p.y counts down from the top of the main screen, while panel frames count up from the bottom.
  // For example, main_height 900, y 40 and native height 64 give 900 - 40 - 64 = 796. A moving
  // panel keeps wherever it was dragged.
  const Rect target = s->moving ? s->panel->frame : Rect{p.x, p.main_height - p.y - sz.height, sz.width, sz.height};
  if (!s->shown) {
    // A hidden panel starts 8 points higher and transparent, so the group below slides it down
    // while it fades in.
    ak::set_frame(s->panel, {target.x, target.y + 8, target.width, target.height});
    ak::set_alpha(s->panel, 0);
    s->shown = true;
  }
  ak::order_front(s->panel);
  in_group(0.22, [&] {
    ak::animate_frame(s->panel, target);
    ak::animate_alpha(s->panel, 1);
  });
  // The bounce swells the bar in 0.12 s; settle later brings it back to rest.
  if (p.bounce) in_group(0.12, [&] { layout_bar(p.slot, 1); });
}

void close(uint8_t slot) {
  auto g = ak::lock();
  Slot* s = slot_at(slot);
  if (!s || !s->shown || s->moving) return;
  ak::set_alpha(s->panel, 0);
  s->shown = false;
}

// Unlike close, this leaves shown set, so the next show glides from the current frame instead of
// sliding in again.
void fade(uint8_t slot) {
  auto g = ak::lock();
  Slot* s = slot_at(slot);
  if (!s || s->moving) return;
  in_group(0.3, [&] { ak::animate_alpha(s->panel, 0); });
}

void settle(uint8_t slot) {
  auto g = ak::lock();
  if (!slot_at(slot)) return;
  in_group(0.35, [&] { layout_bar(slot, 0); });
}

void close_all() {
  close(kNative);
  close(kClassic);
}

// Entering shows a half-lit sun preview at the given point before the flag is set, so show places
// it normally. Leaving only clears the flag and the panel's movability. The returned origin
// reverses the coordinate conversion used by show.
std::optional<std::pair<double, double>> set_moving(const Params& params, bool on, double x, double y,
                                                    double main_height) {
  auto g = ak::lock();
  if (on) {
    Params preview = params;
    preview.symbol = "sun.max.fill";
    preview.lit = 8;
    preview.bounce = false;
    preview.x = x;
    preview.y = y;
    show(preview);
  }
  Slot* s = slot_at(params.slot);
  // Leaving a slot that is not moving returns none and changes nothing.
  if (!s || !(on || s->moving)) return std::nullopt;
  s->moving = on;
  ak::set_movable(s->panel, on);
  const Rect f = s->panel->frame;
  return std::make_pair(f.x, main_height - f.y - size_of(params.slot).height);
}

SlotState slot_state(uint8_t slot) {
  auto g = ak::lock();
  const Slot* s = slot_at(slot);
  if (!s) return {};
  return {s->panel, s->shown, s->moving};
}

}  // namespace banner
