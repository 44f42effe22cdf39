// AppKit, as much as the program's native banners use: borderless panels,
// plain views, boxes, image views with system symbols, effect (blur) views,
// colours and animation groups.
//
// Objects are plain records owned by the stand-in and never freed (the
// program keeps its panels for the life of the process). Like AppKit they
// belong to the main thread; a caller holds lock() while it builds or
// changes them, and the simulated screen reads them under the same lock.
//
// Frames are AppKit's: points, origin at the bottom left; a panel's frame is
// in global coordinates with y growing upwards from the bottom of the main
// display. Colours are sRGB components 0..1.
//
// Animation: between begin_group(duration, timing) and end_group(), changes
// made through the animate_* calls take `duration` (seconds) on the
// platform clock; outside a group they are immediate. Each change is logged
// ("frame 1196,876 306x64 0.22 easeOut") and the screen draws it with the
// same duration.
//
// Classes are looked up by name (platform/mac/objc.h): the program asks for
// "NSPanel", "NSView", "NSBox", "NSImageView", "NSVisualEffectView",
// "NSGlassEffectView" (missing on this system), "NSColor",
// "NSAnimationContext" and "CAMediaTimingFunction"; tests hide them with
// platform::dl::hide("OBJC_CLASS_$_Name").
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/dlfcn.h"

namespace platform::appkit {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Color&) const = default;
};
// 0xRRGGBB, alpha 1.
Color rgb(uint32_t rrggbb);
Color with_alpha(Color c, double a);
inline Color clear() { return {0, 0, 0, 0}; }
// The system's dynamic colours, resolved for the appearance.
Color label_color(bool dark);
Color accent_color(bool dark);

enum class Kind { View, Box, ImageView, EffectView, GlassView };

struct View {
  Kind kind = Kind::View;
  Rect frame;
  bool hidden = false;
  double alpha = 1;
  std::vector<View*> subviews;
  // Box.
  int box_type = 0;  // 4: custom
  bool title_none = false;
  double border_width = 0;
  Color border_color;
  double corner_radius = 0;
  Color fill = clear();
  // Image view: a system symbol, its configuration and tint.
  std::string symbol;
  double point_size = 0;
  double weight = 0;
  Color tint;
  // Effect views.
  int material = 0;
  int style = 0;
  bool active = false;
  bool layer_backed = false;
  bool masks_to_bounds = false;
  // Animation of the frame.
  double anim_secs = 0;
};

struct Panel {
  int id = 0;
  Rect frame;
  uint32_t style_mask = 0;
  bool opaque = true;
  bool clear_background = false;
  bool shadow = true;
  int level = 0;
  bool ignores_mouse = false;
  bool movable_by_background = false;
  bool hides_on_deactivate = true;
  uint32_t collection_behavior = 0;
  bool ordered_in = false;
  double alpha = 1;
  View* content = nullptr;
  // Animation of frame and alpha.
  double anim_secs = 0;
  std::string timing;
};

// The lock every user of these objects holds (it may be taken again on the
// same thread). Releasing the outermost one tells the screen what changed.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};
Guard lock();

// Creation; null when creation is switched to fail ("NSPanel", "NSView").
Panel* new_panel(Rect content, uint32_t style_mask);
View* new_view(Kind kind, Rect frame);
void add_subview(View* parent, View* child);

// The effective appearance's name of the panels ("NSAppearanceNameAqua" or
// "NSAppearanceNameDarkAqua").
std::string appearance_name();

// A system symbol by name; none for an unknown name.
bool symbol_exists(const std::string& name);

// Animation groups and animated changes.
void begin_group(double secs, const std::string& timing);
void end_group();
void animate_frame(Panel* p, Rect frame);
void animate_alpha(Panel* p, double alpha);
void animate_frame(View* v, Rect frame);
// Immediate changes.
void set_frame(Panel* p, Rect frame);
void set_alpha(Panel* p, double alpha);
void order_front(Panel* p);
// Moving mode: the panel takes mouse drags by its background.
void set_movable(Panel* p, bool movable);


}  // namespace platform::appkit
