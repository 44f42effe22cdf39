/*
 * Keeps the panels and views the program builds as plain records in one process-wide State, logs
 * the changes made to them, and turns them into the JSON the simulated screen draws. Each call
 * that touches State takes lock(), a recursive guard over its mutex, except log, clear_log and
 * fail, which go straight to the log and the failure switches. Calls that change what the screen
 * shows call mark(); the outermost Guard then tells the screen once, after unlocking. Animated
 * calls copy the open group's duration and timing onto the panel, and banners_json passes them on
 * as anim_ms and timing.
 */
#include "platform/mac/appkit.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "platform/mac/appkit_testing.h"
#include "platform/mac/core_graphics.h"
#include "platform/sim/call_log.h"
#include "platform/sim/display_server.h"
#include "platform/sim/screen_hooks.h"

namespace platform::appkit {
namespace {

// One recursive mutex guards all of it, so code holding a Guard can call another locked function
// on the same thread. Panels and views are only ever appended and never removed, so a panel's id
// equals its index in panels.
struct State {
  std::recursive_mutex mu;
  std::vector<Panel*> panels;
  std::vector<View*> views;  // every view made, kept like the panels
  bool dark = false;
  // The open animation group: duration and timing function.
  std::optional<std::pair<double, std::string>> group;
  // Holds one line per logged change, read back by log().
  CallLog log;
  // Holds the creation failures switched on by fail(), keyed "NSPanel" or "NSView".
  FailureSwitches<bool> failures;
};

// Allocated on first use and never deleted, so no destructor runs on it at exit.
State& S() {
  static State* s = new State;
  return *s;
}

// %g gives the short form: 0.22 prints as 0.22 and 306.0 as 306, so log lines read "306x64".
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Example: {1196, 876, 306, 64} becomes "1196,876 306x64".
std::string rect_text(Rect r) { return num(r.x) + "," + num(r.y) + " " + num(r.width) + "x" + num(r.height); }

std::string group_text() {
  if (!S().group) return "now";
  return num(S().group->first) + (S().group->second.empty() ? "" : " " + S().group->second);
}

// Zero outside a group, which the screen draws as an immediate change.
double group_secs() { return S().group ? S().group->first : 0; }

// Components in 0..1 are scaled to 0..255 and rounded; alpha keeps three significant digits.
// Example: {1, 1, 1, 0.85} gives "rgba(255,255,255,0.85)".
std::string css(Color c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%.3g)", static_cast<int>(std::lround(c.r * 255)),
                static_cast<int>(std::lround(c.g * 255)), static_cast<int>(std::lround(c.b * 255)), c.a);
  return buf;
}

// A plain view falls to "view"; flatten never emits such an entry.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Box: return "box";
    case Kind::ImageView: return "image";
    case Kind::EffectView: return "effect";
    case Kind::GlassView: return "glass";
    default: return "view";
  }
}

// The views of a panel as the screen draws them: top-left coordinates
// inside the panel, parents before children.
void flatten(const View* v, double ox, double oy_top, double parent_h, double alpha, bool hidden,
             screen::Json& out) {
  // Moves from AppKit's bottom-left origin to top-left. Example: a view 20 high at y 4 inside a
  // parent 64 high sits 64 - 4 - 20 = 40 points below the parent's top.
  const double top = oy_top + parent_h - v->frame.y - v->frame.height;
  const double left = ox + v->frame.x;
  // Hidden and alpha carry down the tree: a hidden parent hides every descendant, and alphas
  // multiply, so 0.5 under 0.5 draws at 0.25.
  const bool h = hidden || v->hidden;
  const double a = alpha * v->alpha;
  screen::Json j;
  j["kind"] = kind_name(v->kind);
  j["x"] = left;
  j["y"] = top;
  j["width"] = v->frame.width;
  j["height"] = v->frame.height;
  j["hidden"] = h;
  j["alpha"] = a;
  j["anim_ms"] = std::lround(v->anim_secs * 1000);
  if (v->kind == Kind::Box) {
    j["fill"] = css(v->fill);
    j["border_width"] = v->border_width;
    j["border"] = css(v->border_color);
    j["radius"] = v->corner_radius;
  } else if (v->kind == Kind::ImageView) {
    j["symbol"] = v->symbol;
    j["size"] = v->point_size;
    j["weight"] = v->weight;
    j["tint"] = css(v->tint);
  } else if (v->kind == Kind::EffectView || v->kind == Kind::GlassView) {
    j["material"] = v->material;
    j["radius"] = v->corner_radius;
  }
  // Plain views are containers only. They are left out of the list, but their children are still
  // placed relative to them.
  if (v->kind != Kind::View) out.push_back(j);
  for (const View* c : v->subviews) flatten(c, left, top, v->frame.height, a, h, out);
}

// Main display height in points (window coordinates start at its bottom).
double main_height() { return CGDisplayBounds(CGMainDisplayID()).size.height; }

// The name the system shows for a display (the screen page is English): its
// product name for "en_US", else the first one it has; "" when it has none.
std::string display_name(const display_server::Display& d) {
  if (!d.names || d.names->empty()) return "";
  for (const auto& [locale, name] : *d.names) {
    if (locale == "en_US") return name;
  }
  return d.names->front().second;
}

// Collects each display's shown name, keyed by display id, inside display_server::look.
std::map<uint32_t, std::string> display_names() {
  std::map<uint32_t, std::string> out;
  display_server::look([&out](const std::vector<display_server::Display>& displays) {
    for (const auto& d : displays) out[d.id] = display_name(d);
  });
  return out;
}

screen::Json displays_json() {
  screen::Json out = screen::Json::array();
  uint32_t ids[32];
  uint32_t n = 0;
  // A failed list gives an empty array. At most 32 displays are asked for.
  if (CGGetOnlineDisplayList(32, ids, &n) != kCGErrorSuccess) return out;
  const std::map<uint32_t, std::string> names = display_names();
  // The i < 32 bound keeps the loop inside ids even if n comes back larger.
  for (uint32_t i = 0; i < n && i < 32; ++i) {
    const CGRect b = CGDisplayBounds(ids[i]);
    screen::Json d;
    d["id"] = ids[i];
    const auto name = names.find(ids[i]);
    // An id with no entry in the map shows an empty name.
    d["name"] = name == names.end() ? "" : name->second;
    d["x"] = b.origin.x;
    d["y"] = b.origin.y;
    d["width"] = b.size.width;
    d["height"] = b.size.height;
    d["main"] = CGDisplayIsMain(ids[i]) != 0;
    d["builtin"] = CGDisplayIsBuiltin(ids[i]) != 0;
    out.push_back(d);
  }
  return out;
}

screen::Json banners_json() {
  // Held for the whole walk, so no panel or view changes while it is read.
  auto g = lock();
  const double mh = main_height();
  screen::Json out = screen::Json::array();
  for (const Panel* p : S().panels) {
    screen::Json j;
    j["id"] = p->id;
    // Global top-left coordinates, as the displays are given.
    j["x"] = p->frame.x;
    // Flips y to top-left. Example: with a main display 1080 high, a panel at y 876 and 64 high
    // gets 1080 - 876 - 64 = 140.
    j["y"] = mh - p->frame.y - p->frame.height;
    j["width"] = p->frame.width;
    j["height"] = p->frame.height;
    j["alpha"] = p->alpha;
    j["anim_ms"] = std::lround(p->anim_secs * 1000);
    j["timing"] = p->timing;
    j["ordered_in"] = p->ordered_in;
    j["level"] = p->level;
    j["ignores_mouse"] = p->ignores_mouse;
    j["movable"] = p->movable_by_background;
    j["views"] = screen::Json::array();
    // The content view starts at the panel's origin with the panel's height, so its views get
    // panel-relative top-left coordinates.
    if (p->content) flatten(p->content, 0, 0, p->frame.height, 1, false, j["views"]);
    out.push_back(j);
  }
  return out;
}

}  // namespace

// Registers the screen's sections and actions. The section callbacks rebuild their JSON each time
// they are called.
void plug_into_screen() {
  screen::add_section("displays", [] { return displays_json(); });
  // Every reconfiguration (a display added or removed, moved, in a new mode,
  // mirroring) changes the map at once, whichever stand-in made it.
  display_server::on_change([](CGDirectDisplayID) { screen::changed(); });
  screen::add_section("banners", [] { return banners_json(); });
  // The screen follows its browser's light or dark scheme.
  screen::add_action("appearance", [](const screen::Json& body) -> std::optional<std::string> {
    // Any body without a boolean "dark" field is refused with this message, and the appearance
    // stays.
    if (!body.contains("dark") || !body["dark"].is_boolean()) return "dark must be a boolean";
    set_dark(body["dark"].get<bool>());
    return std::nullopt;
  });
  screen::add_action("banner_drag", [](const screen::Json& body) -> std::optional<std::string> {
    if (!body.contains("id") || !body["id"].is_number_integer() || !body.contains("x") || !body["x"].is_number() ||
        !body.contains("y") || !body["y"].is_number()) {
      return "id, x and y must be numbers";
    }
    // The screen sends the top-left corner in global points.
    const double mh = main_height();
    Panel* p = nullptr;
    {
      auto g = lock();
      // Keeps the last panel with a matching id. Ids are indices, so at most one can match.
      for (Panel* q : S().panels)
        if (q->id == body["id"].get<int>()) p = q;
      if (!p) return "no such panel";
      // Turns the screen's top edge, measured down from the display top, into AppKit's bottom
      // edge, measured up from the bottom. Example: mh 1080, y 140 and height 64 give 1080 - 140 -
      // 64 = 876. drag takes the lock again, which the recursive mutex allows.
      if (!drag(p->id, body["x"].get<double>(), mh - body["y"].get<double>() - p->frame.height)) {
        return "the panel does not move";
      }
    }
    return std::nullopt;
  });
}

namespace {

// Class objects are markers: the program only asks whether they exist.
const char kClassMarker[] = "class";

}  // namespace

// Splits 0xRRGGBB into its three bytes and divides each by 255; alpha is 1.
Color rgb(uint32_t v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, 1};
}
Color with_alpha(Color c, double a) {
  c.a = a;
  return c;
}
Color label_color(bool dark) { return dark ? Color{1, 1, 1, 0.85} : Color{0, 0, 0, 0.85}; }
Color accent_color(bool dark) { return dark ? rgb(0x0A84FF) : rgb(0x007AFF); }

namespace {
// Counts nested Guards on this thread, so only the outermost release reports changes.
thread_local int g_depth = 0;
// Something the screen draws changed under the lock.
bool g_dirty = false;  // guarded by S().mu
void mark() { g_dirty = true; }
}  // namespace

Guard::Guard() {
  S().mu.lock();
  ++g_depth;
}

Guard::~Guard() {
  // Only the outermost release clears g_dirty and notifies. A locked call made inside a caller's
  // Guard therefore yields a single screen update when the caller lets go.
  const bool outermost = --g_depth == 0;
  const bool tell = outermost && g_dirty;
  if (tell) g_dirty = false;
  S().mu.unlock();
  // Outside the lock: the screen reads the panels under it.
  if (tell) screen::changed();
}

// Guard cannot be copied; returning the temporary relies on C++17's guaranteed copy elision.
Guard lock() { return Guard(); }

Panel* new_panel(Rect content, uint32_t style_mask) {
  auto g = lock();
  // A switched-on failure is used up here, and nothing is made or logged.
  if (S().failures.take("NSPanel")) return nullptr;
  auto* p = new Panel;
  // The id is the next index in panels, which drag and banner_drag match against.
  p->id = static_cast<int>(S().panels.size());
  p->frame = content;
  p->style_mask = style_mask;
  S().panels.push_back(p);
  S().log.add("panel " + std::to_string(p->id) + " " + rect_text(content));
  return p;
}

View* new_view(Kind kind, Rect frame) {
  auto g = lock();
  if (S().failures.take("NSView")) return nullptr;
  auto* v = new View;
  S().views.push_back(v);
  v->kind = kind;
  v->frame = frame;
  return v;
}

void add_subview(View* parent, View* child) {
  auto g = lock();
  // Does nothing if either pointer is null.
  if (parent && child) parent->subviews.push_back(child);
}

std::string appearance_name() {
  auto g = lock();
  return S().dark ? "NSAppearanceNameDarkAqua" : "NSAppearanceNameAqua";
}

void set_dark(bool dark) {
  auto g = lock();
  S().dark = dark;
  mark();
}

bool symbol_exists(const std::string& name) {
  static const std::set<std::string> known = {
      "sun.min.fill",        "sun.max.fill",        "sun.min",      "sun.max",
      "speaker.slash.fill",  "speaker.wave.1.fill", "speaker.wave.2.fill", "speaker.wave.3.fill",
      "airpods",             "airpodspro",          "airpodsmax",   "headphones",
      "beats.headphones",    "earbuds"};
  // Only the names in this fixed set exist; any other name has no symbol.
  return known.contains(name);
}

void begin_group(double secs, const std::string& timing) {
  auto g = lock();
  // Replaces any open group, so groups do not nest. Opening one marks nothing for the screen.
  S().group = std::make_pair(secs, timing);
}

void end_group() {
  auto g = lock();
  S().group.reset();
  mark();
}

void animate_frame(Panel* p, Rect frame) {
  auto g = lock();
  p->frame = frame;
  // Duration and timing are copied when the change is made, so closing the group later leaves them
  // on the panel for the screen to draw.
  p->anim_secs = group_secs();
  p->timing = S().group ? S().group->second : "";
  S().log.add("panel " + std::to_string(p->id) + " frame " + rect_text(frame) + " " + group_text());
  mark();
}

void animate_alpha(Panel* p, double alpha) {
  auto g = lock();
  p->alpha = alpha;
  p->anim_secs = group_secs();
  p->timing = S().group ? S().group->second : "";
  S().log.add("panel " + std::to_string(p->id) + " alpha " + num(alpha) + " " + group_text());
  mark();
}

// Unlike the panel version, this one records only the duration. It keeps no timing and writes no
// log line.
void animate_frame(View* v, Rect frame) {
  auto g = lock();
  v->frame = frame;
  v->anim_secs = group_secs();
  mark();
}

void set_frame(Panel* p, Rect frame) {
  auto g = lock();
  p->frame = frame;
  // Sets a zero duration even while a group is open, so the screen draws this change at once.
  p->anim_secs = 0;
  S().log.add("panel " + std::to_string(p->id) + " frame " + rect_text(frame) + " now");
  mark();
}

void set_alpha(Panel* p, double alpha) {
  auto g = lock();
  p->alpha = alpha;
  p->anim_secs = 0;
  S().log.add("panel " + std::to_string(p->id) + " alpha " + num(alpha) + " now");
  mark();
}

void order_front(Panel* p) {
  auto g = lock();
  p->ordered_in = true;
  mark();
}

void set_movable(Panel* p, bool movable) {
  auto g = lock();
  // The two flags always move together. A movable panel takes mouse drags by its background; a
  // fixed one ignores the mouse.
  p->ignores_mouse = !movable;
  p->movable_by_background = movable;
  S().log.add("panel " + std::to_string(p->id) + (movable ? " movable" : " fixed"));
  mark();
}

bool drag(int panel_id, double x, double y) {
  auto g = lock();
  Panel* p = nullptr;
  for (Panel* q : S().panels)
    if (q->id == panel_id) p = q;
  // Refuses an unknown id and any panel not in moving mode. Only the origin moves; the size stays.
  if (!p || !p->movable_by_background || p->ignores_mouse) return false;
  p->frame.x = x;
  p->frame.y = y;
  p->anim_secs = 0;
  S().log.add("panel " + std::to_string(p->id) + " dragged " + rect_text(p->frame));
  mark();
  return true;
}

std::vector<Panel*> panels() {
  auto g = lock();
  // Returns a copy of the pointer list, taken under the lock.
  return S().panels;
}

std::vector<std::string> log() { return S().log.entries(); }
void clear_log() { S().log.clear(); }
void fail(const std::string& what, int times) { S().failures.add(what, true, times); }

// Every class symbol resolves to the same marker address, which is enough for a lookup that only
// checks presence. NSGlassEffectView is not in the list, so a lookup for it finds nothing.
std::vector<dl::Export> exports() {
  constexpr const char* kAppKit = "/System/Library/Frameworks/AppKit.framework/AppKit";
  constexpr const char* kQuartz = "/System/Library/Frameworks/QuartzCore.framework/QuartzCore";
  void* marker = const_cast<char*>(kClassMarker);
  return {{kAppKit, "OBJC_CLASS_$_NSPanel", marker},          {kAppKit, "OBJC_CLASS_$_NSView", marker},
          {kAppKit, "OBJC_CLASS_$_NSBox", marker},            {kAppKit, "OBJC_CLASS_$_NSImageView", marker},
          {kAppKit, "OBJC_CLASS_$_NSVisualEffectView", marker}, {kAppKit, "OBJC_CLASS_$_NSColor", marker},
          {kAppKit, "OBJC_CLASS_$_NSAnimationContext", marker}, {kQuartz, "OBJC_CLASS_$_CAMediaTimingFunction", marker}};
}

}  // namespace platform::appkit
