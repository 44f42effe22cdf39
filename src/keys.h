// Key and indicator settings: which media keys the program takes over, on
// which displays a brightness key acts, and how the on-screen indicator
// looks and where it goes.
//
// settings() hands out a copy of the cached record; the first call reads
// keys.json (a missing, unreadable or invalid file, or no HOME, means the
// defaults, silently). The file is read at most once per run.
//
// set_settings(s) normalises the record (bg_opacity at most 100, the other
// two opacities 10..100, colours cut to 0xRRGGBB), writes keys.json and
// replaces the cache. A failed write keeps the old settings in force.
// Without HOME only the cache changes.
//
// keys.json, two-space indented, keys in field order, colours as plain
// numbers:
//   {
//     "osd": "native",
//     "place": "auto",
//     "brightness": true,
//     "all_displays": false,
//     "volume": true,
//     "spot": [1000, 0],                   (one number a line in the file)
//     "bg_opacity": 100,
//     "icon_opacity": 100,
//     "bar_opacity": 100,
//     "tint": "auto",
//     "colors": [31487, 689407],
//     "bg": "system",
//     "bg_colors": [15921911, 1842206]
//   }
//
// Reading (file and "keys_set" argument alike): every key is optional and
// takes its default when missing; unknown keys are ignored; a key given
// twice, or "opacity" (the older name of bg_opacity) next to "bg_opacity",
// refuses the whole record. A named choice is a string or {"name": null}.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <vector>
#include <cstdint>
#include <memory>
#include <string_view>

#include "error.h"
#include "json.h"

namespace keys {

// Indicator style. Older files say "modern" for native, "glass" for classic.
enum class OsdStyle { Native, Classic, System, Minimal };
// Indicator position: the style's usual place, a fixed place, or `spot`.
enum class Place { Auto, TopLeft, Center, Right, BottomLeft, Bottom, BottomRight, Middle, Custom };
// Colour of the icon and the bar: automatic, the system accent, or `colors`.
enum class Tint { Auto, Accent, Custom };
// Indicator background: system material, none, a wash of the tint, or `bg_colors`.
enum class Background { System, None, Match, Custom };

struct Settings {
  OsdStyle osd = OsdStyle::Native;
  Place place = Place::Auto;
  bool brightness = true;     // the program takes over the brightness keys
  bool all_displays = false;  // a brightness key acts on every eligible display
  bool volume = true;         // the program takes over the volume and mute keys
  std::array<uint16_t, 2> spot{1000, 0};  // thousandths of the free area across, down
  uint8_t bg_opacity = 100;               // percent
  uint8_t icon_opacity = 100;
  uint8_t bar_opacity = 100;
  Tint tint = Tint::Auto;
  std::array<uint32_t, 2> colors{0x007AFF, 0x0A84FF};     // light, dark appearance
  Background bg = Background::System;
  std::array<uint32_t, 2> bg_colors{0xF2F2F7, 0x1C1C1E};  // light, dark appearance

  bool operator==(const Settings&) const = default;
};

std::string_view osd_name(OsdStyle v);
std::string_view place_name(Place v);
std::string_view tint_name(Tint v);
std::string_view background_name(Background v);

// The record from its JSON form; the reason a value is refused otherwise
// ("unknown variant `x`, expected one of ...", "duplicate field `bg_opacity`").
Result<Settings> read_settings(const json::Json& v);
json::Json to_json(const Settings& s);

// The record with the opacities and colours brought into range.
Settings normalised(Settings s);

// The cached settings (read from keys.json on first use).
Settings settings();
// Normalises, writes keys.json, replaces the cache.
Result<void> set_settings(const Settings& s);

// {"settings": ..., "trusted": ..., "running": ...}
json::Json state_json(const Settings& s, bool trusted, bool running);

// ---- the brightness and volume worker ----
//
// One background thread does every gradual brightness change and every
// volume or mute key press. Producers (the "bright_set" command, automatic
// brightness, the key tap) queue an Action with send_action() and never
// wait for it.
//
// The worker keeps its own idea of each display's level (read with
// bright::get, trusted for 5 s after the last read or step) and a target per
// display. While any target is pending it runs one easing pass at most
// every 16 ms: each display moves an eighth of the remaining distance,
// rounded up, and each step is written with bright::apply, once for an
// intermediate value and twice for the final one (which also tells the
// pages). Requests queued during a pass are taken together before the next
// pass, so a fast slider or a held key collapses into one target.
//
// Key steps use a grid of 16 (fine: 64) steps over 0..100: a value on the
// grid moves one step, a value off it moves to the nearest grid point in the
// key's direction. A display dimmed in software never goes below 20 % by
// key.

enum class ActionKind : uint8_t {
  BrightnessStep = 0,  // arg: fine flag; delta: +1 / -1
  BrightnessSet = 1,   // arg: target percent 0..100
  Volume = 2,          // arg: 1 for the mute key; fine: fine flag; delta: +1 / -1 (0 for mute)
};

// One request to the worker. `display` is the display whose brightness
// changes, or where the volume indicator shows. Fields a kind does not use
// may hold anything.
struct Action {
  uint8_t kind = 0;
  uint8_t arg = 0;
  uint8_t fine = 0;
  int32_t delta = 0;
  uint32_t display = 0;
};

// Queues `a` for the worker, starting it on first use. When the worker has
// gone, writes "keys: worker gone, restarting" to standard error, starts a
// new one and queues `a` once more.
void send_action(const Action& a);

// The sending end of one worker's queue; dropping it lets that worker end.
class Sender {
 public:
  struct Channel;
  explicit Sender(std::shared_ptr<Channel> channel);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // False when the worker is gone.
  bool send(const Action& a);

 private:
  std::shared_ptr<Channel> channel_;
};

// Starts a worker on a new thread and returns its queue's sending end.
std::unique_ptr<Sender> spawn_worker();

// The worker's arithmetic, exposed for tests.
//
// The grid index a key step from `base` lands on (see above).
int64_t grid_index(double base, double step, int32_t delta);
// The target of one brightness key step from `base`, floor 20 when the
// display is dimmed in software.
int32_t brightness_step(int32_t base, bool fine, int32_t delta, bool software);
// One volume key step from `current` percent: the new percent and mute.
struct VolumeStep {
  uint8_t percent = 0;
  bool muted = false;
  bool operator==(const VolumeStep&) const = default;
};
VolumeStep volume_step(uint8_t current, bool fine, int32_t delta);
// The next level of an easing from `level` toward `target`.
int32_t ease(int32_t level, int32_t target);

// ---- the media-key tap ----
//
// An event tap on its own thread takes the brightness, volume and mute keys
// the settings hand to the program: a key down becomes a worker request
// (send_action), the key's down and up are both removed from the event
// stream; every other event passes on unchanged. It needs the
// Accessibility permission.
//
// watch() starts the watchdog at setup: it tries at once and then every
// 3 s while no tap thread lives, and waits quietly while one does; when a
// tap ends (the permission was revoked, the system took it away, its
// creation failed) the watchdog starts a new one once the permission is
// there again. The first tap that runs switches launch at login on, once
// per preferences (prefs::first_trust), and tells the pages "autostart-on".
//
// Brightness keys act on the display under the pointer (all_displays: on
// every eligible display) when it is a target: not built-in, not one of
// the program's virtual displays, and not one whose brightness the system
// controls itself. Option + brightness opens the main window; Option +
// Shift makes fine steps (a quarter of a step). Option alone leaves the
// volume keys to the system.

// Tap thread started and not ended / tap installed and its run loop running.
extern std::atomic<bool> TAP_STARTED;
extern std::atomic<bool> TAP_RUNNING;

void watch();
// One watchdog look: starts a tap thread when trusted and none lives.
void ensure_running();
// AXIsProcessTrustedWithOptions without options.
bool trusted();
// Prompts for the permission; when still not trusted opens the privacy pane
// with "open" (waited for on a thread of its own). Failures are ignored.
void request_access();

// The first online display holding the point (right and bottom edges out).
std::optional<uint32_t> display_at(double x, double y);
bool is_target(uint32_t display);
std::vector<uint32_t> target_displays(bool all_displays, double x, double y);

// What the tap does with one media-key event.
struct KeyEvent {
  uint16_t code = 0;  // key code from data1
  bool down = false;
  bool option = false;
  bool shift = false;
  double x = 0, y = 0;  // pointer, global points
};
struct Decision {
  bool remove = false;          // false: passed on to the system
  std::vector<Action> actions;  // sent to the worker
  bool show_main = false;       // open the main window
};
// The decision for a handled key (volume up/down 0/1, brightness up/down
// 2/3, mute 7); `targets` and `adjustable` are what the system says now.
Decision decide(const KeyEvent& e, const Settings& s, const std::vector<uint32_t>& targets, bool adjustable,
                std::optional<uint32_t> display_under_pointer, uint32_t main_display);
// Key code and down flag of a system-defined event's data1; none for a key
// the tap does not handle.
struct HandledKey {
  uint16_t code = 0;
  bool down = false;
};
std::optional<HandledKey> handled_key(int16_t subtype, int64_t data1);

}  // namespace keys
