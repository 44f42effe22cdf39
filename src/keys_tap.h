// The media-key tap of the keys module and its watchdog.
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
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "keys.h"
#include "keys_worker.h"

namespace keys {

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
