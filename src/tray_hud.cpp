// The on-screen indicator and its placement.
#include "tray_hud.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "audio.h"
#include "banner.h"
#include "platform/base/clock.h"
#include "platform/base/thread_name.h"
#include "platform/mac/core_graphics.h"
#include "sys.h"
#include "tray.h"

namespace tray {

// Each show takes fetch_add + 1 as its own value. The first show holds 1, and banner_move reads it
// too before its fade.
std::atomic<uint64_t> HUD_GEN{0};
// Starts true: the first minimal show that wants the effect applies nothing, and one that doesn't
// want it removes it.
std::atomic<bool> HUD_EFFECTS{true};

namespace {

namespace clk = platform::clock;
using namespace std::chrono_literals;
using keys::Place;

// A bouncing banner first waits kBounceFor, so it fades 1620 ms after the show instead of 1500.
constexpr auto kShownFor = 1500ms;
constexpr auto kFadeFor = 300ms;
constexpr auto kBounceFor = 120ms;
// If the main thread has not answered by then, leaving move mode stores no place and MOVING_SLOT
// stays set.
constexpr auto kMoveReplyWait = 2s;
// Matches the 300-point width of the "hud" window, so the automatic place is centred.
constexpr double kHudWidth = 300;

// The slot that entered moving mode; -1 while none is moving. Leaving the
// mode goes to this slot even when the style changed meanwhile.
std::atomic<int> MOVING_SLOT{-1};

Bounds bounds_of(uint32_t display) {
  const CGRect r = CGDisplayBounds(display);
  return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

// Read on every call, so a change of the main display shows up at the next show.
double main_height() { return CGDisplayBounds(CGMainDisplayID()).size.height; }

// The banner calls and the raise tasks go through here so that they run on the main thread.
void post(App& app, std::function<void()> task) { app.run_on_main(std::move(task)); }

// Starts a named timer thread; without one the indicator simply stays until
// the next show replaces it.
void start_timer(const char* name, std::function<void()> body) {
  (void)clk::spawn([name, body = std::move(body)] {
    // The timer sleeps on this thread, so the caller returns at once.
    platform::name_this_thread(name);
    body();
  });
}

// True only while no newer show has bumped HUD_GEN since g was taken.
bool current(uint64_t g) { return HUD_GEN.load(std::memory_order_acquire) == g; }

// Without bounce: fade at 1500 ms and close at 1800. With bounce: settle at 120, fade at 1620 and
// close at 1920. The settle has no generation check; the fade and the close each check, so an
// older timer leaves a newer banner in the same slot alone.
void native_indicator_timer(App app, bool bounce, uint8_t slot, uint64_t g) {
  if (bounce) {
    clk::sleep_for(kBounceFor);
    post(app, [slot] { banner::settle(slot); });
  }
  clk::sleep_for(kShownFor);
  if (!current(g)) return;
  post(app, [slot] { banner::fade(slot); });
  clk::sleep_for(kFadeFor);
  if (!current(g)) return;
  post(app, [slot] { banner::close(slot); });
}

// The window hides without a fade; a newer show keeps it up.
void webview_bar_timer(App app, uint64_t g) {
  clk::sleep_for(kShownFor);
  if (current(g)) (void)app.hide("hud");
}

void native_indicator(App& app, uint32_t display, std::optional<bool> muted, uint8_t pct, const keys::Settings& s,
                      uint8_t slot, bool fallback) {
  hide_hud(app);
  const bool classic = slot == banner::kClassic;
  std::optional<std::string> worn;
  // This holds only for unmuted volume: a brightness call (none) compares unequal to false.
  if (muted == false && pct >= 4) worn = audio::worn_symbol();
  Indicator ind = indicator_for(muted, pct, classic, worn);
  if (fallback) ind.bounce = false;
  banner::Params p = banner_params(s, main_height());
  std::tie(p.x, p.y) = banner_origin(display, classic, s);
  p.symbol = ind.symbol;
  p.lit = ind.lit;
  p.slot = slot;
  p.bounce = ind.bounce;
  post(app, [p] { banner::show(p); });
  // The bump follows the posted show; the timer gets this show's value.
  const uint64_t g = HUD_GEN.fetch_add(1, std::memory_order_acq_rel) + 1;
  start_timer("hud-banner", [app, bounce = p.bounce, slot, g] { native_indicator_timer(app, bounce, slot, g); });
}

void webview_bar(App& app, uint32_t display, std::optional<bool> muted, uint8_t pct, const keys::Settings& s) {
  // Returns with no timer and no bump when the "hud" window doesn't exist.
  post(app, [] { banner::close_all(); });
  if (!app.window("hud")) return;
  const auto [x, y] = hud_position(bounds_of(display), s);
  (void)app.update_window("hud", [x, y](platform::shell::WindowState& w) {
    w.x = x;
    w.y = y;
  });
  // The popover effect appears only with the system background at full opacity. apply returns
  // update_window's result.
  change_effects(HUD_EFFECTS, s.bg == keys::Background::System && s.bg_opacity >= 100, [&app](bool on) {
    return app.update_window("hud", [on](platform::shell::WindowState& w) {
      w.effect = on ? "popover" : "";
      w.effect_radius = on ? 22 : 0;
    });
  });
  std::string label;
  // True for any volume event, muted or not, so the label names the audio device; brightness uses
  // the display's name. Both become empty when unknown.
  if (muted) {
    label = audio::name().value_or("");
  } else {
    label = sys::display_info(display).name.value_or("");
  }
  emit("hud", hud_payload(muted, pct, label, s));
  (void)app.show("hud");
  // Raised after show, on the main thread.
  post(app, [app]() mutable { raise_hud_task(app); });
  const uint64_t g = HUD_GEN.fetch_add(1, std::memory_order_acq_rel) + 1;
  start_timer("hud-window", [app, g] { webview_bar_timer(app, g); });
}

// The first online display whose bounds hold the point (left and top edges
// in, right and bottom out); the main display otherwise.
uint32_t display_holding(double x, double y) {
  for (uint32_t d : sys::online_displays()) {
    const Bounds b = bounds_of(d);
    if (b.x <= x && x < b.x + b.width && b.y <= y && y < b.y + b.height) return d;
  }
  return CGMainDisplayID();
}

// Maps the offset within the free span to 0..1000 after clamping. Offset 250 in a free span of
// 1000 gives 250, and a negative offset gives 0. A zero span, with no room to move, gives the
// middle, 500.
uint16_t permille(double offset, double free) {
  if (free == 0) return 500;
  return static_cast<uint16_t>(std::round(std::clamp(offset / free, 0.0, 1.0) * 1000));
}

// A reply between a main-thread task and the waiting worker.
struct MoveReply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::pair<double, double>> origin;
};

}  // namespace

// First is the horizontal fraction, second the vertical. Center means top centre (0.5, 0). A
// custom spot over 1000 is capped: {250, 1200} gives (0.25, 1.0).
std::optional<std::pair<double, double>> place_fractions(Place place, std::array<uint16_t, 2> spot) {
  switch (place) {
    case Place::Auto: return std::nullopt;
    case Place::TopLeft: return std::make_pair(0.0, 0.0);
    case Place::Center: return std::make_pair(0.5, 0.0);
    case Place::Right: return std::make_pair(1.0, 0.0);
    case Place::BottomLeft: return std::make_pair(0.0, 1.0);
    case Place::Bottom: return std::make_pair(0.5, 1.0);
    case Place::BottomRight: return std::make_pair(1.0, 1.0);
    case Place::Middle: return std::make_pair(0.5, 0.5);
    case Place::Custom:
      return std::make_pair(std::min<uint16_t>(spot[0], 1000) / 1000.0, std::min<uint16_t>(spot[1], 1000) / 1000.0);
  }
  // Reached only for a value outside the listed places; it is treated as automatic.
  return std::nullopt;
}

// The free area leaves 10 points each side, 42 above and 100 below. spot_of uses the same offsets,
// so a stored spot reproduces the dragged origin on that display.
std::pair<double, double> banner_origin_in(const Bounds& b, bool classic, const keys::Settings& s,
                                           bool fullscreen_front) {
  const auto f = place_fractions(s.place, s.spot);
  if (!f) {
    if (classic) return {b.x + (b.width - 200) / 2, b.y + b.height - 320};
    if (fullscreen_front) return {b.x + 10 + std::max(b.width - 326, 0.0) / 2, b.y + 12};
    return {b.x + 10 + std::max(b.width - 326, 0.0), b.y + 42};
  }
  const banner::Size sz = banner::size_of(classic ? banner::kClassic : banner::kNative);
  return {b.x + 10 + std::max(b.width - sz.width - 20, 0.0) * std::min(f->first, 1.0),
          b.y + 42 + std::max(b.height - sz.height - 142, 0.0) * std::min(f->second, 1.0)};
}

std::pair<double, double> banner_origin(uint32_t display, bool classic, const keys::Settings& s) {
  // Only the automatic native place looks at full-screen windows.
  const bool full = !classic && s.place == Place::Auto && sys::fullscreen_front(display);
  return banner_origin_in(bounds_of(display), classic, s, full);
}

// On a display 1440 x 900 at the origin, automatic gives (570, 776), and Center gives x = 10 +
// 1120 * 0.5 = 570, y = 42. The free height subtracts the window's 44 plus 142.
std::pair<double, double> hud_position(const Bounds& b, const keys::Settings& s) {
  const auto f = place_fractions(s.place, s.spot);
  if (!f) return {b.x + (b.width - kHudWidth) / 2, b.y + b.height - 124};
  return {b.x + 10 + std::max(b.width - 320, 0.0) * std::min(f->first, 1.0),
          b.y + 42 + std::max(b.height - 186, 0.0) * std::min(f->second, 1.0)};
}

// The inverse of the custom place: with a free width of 1000, an ox of b.x + 510 gives 500.
std::array<uint16_t, 2> spot_of(const Bounds& b, double ox, double oy, banner::Size size) {
  const double fw = std::max(b.width - size.width - 20, 0.0);
  const double fh = std::max(b.height - size.height - 142, 0.0);
  return {permille(ox - b.x - 10, fw), permille(oy - b.y - 42, fh)};
}

// Rounds to the nearest of 16 with a slight upward bias: 3 % gives 0, 4 % gives 1, 50 % gives 8
// and 100 % gives 16. Values over 100 count as 100.
uint32_t segments_for(uint8_t pct) { return (16u * std::min<uint32_t>(pct, 100) + 48) / 100; }

// Unmuted volume at 0 % gets the slashed speaker and no lit segments, yet still bounces on a
// native banner. Brightness can also bounce, because muted != true holds for none.
Indicator indicator_for(std::optional<bool> muted, uint8_t pct, bool classic,
                        const std::optional<std::string>& worn) {
  Indicator out;
  out.lit = segments_for(pct);
  if (!muted) {
    out.symbol = pct < 50 ? "sun.min.fill" : "sun.max.fill";
  } else if (*muted || pct == 0) {
    out.symbol = "speaker.slash.fill";
    out.lit = 0;
  } else {
    out.symbol = pct < 34 ? "speaker.wave.1.fill" : pct < 67 ? "speaker.wave.2.fill" : "speaker.wave.3.fill";
    if (pct >= 4 && worn) out.symbol = *worn;
  }
  out.bounce = !classic && muted != true && (pct == 0 || pct >= 100);
  return out;
}

// Percentages become fractions of 1, and the background and tint enums pass as their integer
// values.
banner::Params banner_params(const keys::Settings& s, double main_height) {
  banner::Params p;
  p.main_height = main_height;
  p.bg_opacity = s.bg_opacity / 100.0;
  p.icon_opacity = s.icon_opacity / 100.0;
  p.bar_opacity = s.bar_opacity / 100.0;
  p.bg_kind = static_cast<uint32_t>(s.bg);
  // A hand-edited keys.json may hold more than 24 bits.
  p.bg_colors = {s.bg_colors[0] & 0xFFFFFF, s.bg_colors[1] & 0xFFFFFF};
  p.tint_kind = static_cast<uint32_t>(s.tint);
  p.tint_colors = {s.colors[0] & 0xFFFFFF, s.colors[1] & 0xFFFFFF};
  return p;
}

std::string hex_color(uint32_t rgb) {
  char buf[8];
  // The mask keeps the text at seven characters plus the terminator, which fits buf. 0x00FF80
  // gives "#00FF80".
  std::snprintf(buf, sizeof buf, "#%06X", rgb & 0xFFFFFF);
  return buf;
}

json::Json hud_payload(std::optional<bool> muted, uint8_t pct, const std::string& label, const keys::Settings& s) {
  json::Json j = json::Json::object();
  j["kind"] = muted ? "volume" : "brightness";
  j["pct"] = pct;
  j["muted"] = muted.value_or(false);
  j["label"] = label;
  j["tint"] = keys::tint_name(s.tint);
  j["colors"] = {hex_color(s.colors[0]), hex_color(s.colors[1])};
  j["bg"] = keys::background_name(s.bg);
  j["bg_colors"] = {hex_color(s.bg_colors[0]), hex_color(s.bg_colors[1])};
  // Unlike banner_params, the opacities stay as percentages here.
  j["alpha"] = {s.bg_opacity, s.icon_opacity, s.bar_opacity};
  return j;
}

void change_effects(std::atomic<bool>& flag, bool wanted, const std::function<bool(bool)>& apply) {
  // The exchange records the wish at once. On failure the old state comes back only if no other
  // caller has changed the flag meanwhile.
  const bool before = flag.exchange(wanted, std::memory_order_acq_rel);
  if (before == wanted) return;
  // A change that did not take is not recorded, so the next show tries again.
  if (!apply(wanted)) {
    bool expected = wanted;
    flag.compare_exchange_strong(expected, before, std::memory_order_acq_rel);
  }
}

void hide_hud(App& app) {
  if (app.window("hud")) (void)app.hide("hud");
}

// Without an application handle nothing is shown. A style outside the switch also shows nothing.
void hud(uint32_t display, std::optional<bool> muted, uint8_t pct) {
  keys::Settings s = keys::settings();
  auto a = app();
  if (!a) return;
  switch (s.osd) {
    case keys::OsdStyle::Minimal:
      webview_bar(*a, display, muted, pct, s);
      return;
    case keys::OsdStyle::System: {
      const uint32_t v = muted == true ? 0 : pct;
      const uint32_t image = !muted ? 4 : (*muted ? 1 : 3);
      // The segment count uses the same formula as segments_for; the image number passes through
      // as chosen above.
      if (sys::native_osd(display, image, (16 * v + 48) / 100)) {
        hide_hud(*a);
        post(*a, [] { banner::close_all(); });
        return;
      }
      // These overrides change only this local copy; the stored settings keep their values.
      s.bg_opacity = s.icon_opacity = s.bar_opacity = 100;
      s.place = Place::Auto;
      s.bg = keys::Background::System;
      s.tint = keys::Tint::Auto;
      native_indicator(*a, display, muted, pct, s, banner::kClassic, true);
      return;
    }
    case keys::OsdStyle::Classic:
      native_indicator(*a, display, muted, pct, s, banner::kClassic, false);
      return;
    case keys::OsdStyle::Native:
      native_indicator(*a, display, muted, pct, s, banner::kNative, false);
      return;
  }
}

// Shows nothing if no online display reports itself as main.
void hud_preview() {
  for (uint32_t d : sys::online_displays()) {
    if (CGDisplayIsMain(d)) {
      hud(d, std::nullopt, 50);
      return;
    }
  }
}

Result<void> banner_move(bool on) {
  auto a = app();
  if (!a) return Err("no app");
  const keys::Settings s = keys::settings();
  uint8_t slot = s.osd == keys::OsdStyle::Classic ? banner::kClassic : banner::kNative;
  if (!on) {
    // Leaving targets the slot that entered, whatever the style says now.
    const int entered = MOVING_SLOT.load();
    if (entered >= 0) slot = static_cast<uint8_t>(entered);
  }
  const bool classic = slot == banner::kClassic;
  const uint32_t main = CGMainDisplayID();
  const double mh = main_height();
  banner::Params p = banner_params(s, mh);
  std::tie(p.x, p.y) = banner_origin(main, classic, s);
  p.slot = slot;
  hide_hud(*a);

  const int entered = MOVING_SLOT.load();
  if (on && entered >= 0 && entered != slot) {
    // The style changed while the other banner was being moved: that one
    // leaves moving mode (its place is not stored) and fades out.
    banner::Params other = p;
    other.slot = static_cast<uint8_t>(entered);
    post(*a, [other, mh] {
      (void)banner::set_moving(other, false, other.x, other.y, mh);
      banner::fade(other.slot);
    });
  }
  auto reply = std::make_shared<MoveReply>();
  post(*a, [reply, p, on, mh] {
    auto origin = banner::set_moving(p, on, p.x, p.y, mh);
    std::lock_guard<std::mutex> lock(reply->mu);
    reply->origin = origin;
    reply->done = true;
    clk::notify_all(reply->cv);
  });
  if (on) {
    // Entering does not wait for the reply; the slot is recorded as soon as the task is posted.
    MOVING_SLOT = slot;
    return {};
  }
  std::optional<std::pair<double, double>> origin;
  {
    std::unique_lock<std::mutex> lock(reply->mu);
    if (clk::wait_for(lock, reply->cv, kMoveReplyWait, [&] { return reply->done; })) {
      origin = reply->origin;
      // Cleared only when the reply arrived. After a timeout the slot stays recorded and nothing
      // is stored.
      MOVING_SLOT = -1;
    }
  }
  // None also means set_moving gave no origin; that still counts as success.
  if (!origin) return {};

  const banner::Size size = banner::size_of(slot);
  const auto [ox, oy] = *origin;
  // The display holding the banner's centre decides which bounds the spot is taken against.
  const Bounds b = bounds_of(display_holding(ox + size.width / 2, oy + size.height / 2));
  // Read again so that changes made since s was read survive; only place and spot change.
  keys::Settings next = keys::settings();
  next.place = Place::Custom;
  next.spot = spot_of(b, ox, oy, size);
  TRY(keys::set_settings(next));

  // A key step during the fade shows a newer banner: leave that one up.
  const uint64_t g = HUD_GEN.load(std::memory_order_acquire);
  post(*a, [slot] { banner::fade(slot); });
  clk::sleep_for(kFadeFor);
  if (current(g)) post(*a, [slot] { banner::close(slot); });
  return {};
}

}  // namespace tray
