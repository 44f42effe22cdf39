// The media-key tap and its watchdog.
#include "keys_tap.h"

#include <condition_variable>
#include <mutex>

#include "audio.h"
#include "keys.h"
#include "platform/base/clock.h"
#include "platform/base/thread_name.h"
#include "platform/mac/accessibility.h"
#include "platform/mac/event_tap.h"
#include "platform/mac/spawn.h"
#include "keys_worker.h"
#include "prefs.h"
#include "sys.h"
#include "tray.h"
#include "vdisplay.h"

namespace keys {

// Set by the exchange in ensure_running and cleared only by tap_ended under the watch mutex;
// TAP_RUNNING is true only while an installed tap's run loop runs.
std::atomic<bool> TAP_STARTED{false};
std::atomic<bool> TAP_RUNNING{false};

namespace {

namespace clk = platform::clock;
using namespace std::chrono_literals;

// Pause after a tap thread ends, or after a look while untrusted, before the watchdog looks again.
constexpr auto kRetry = 3s;
// handled_key accepts only this subtype, and treats a key as down when bits 8 to 15 of data1 equal
// kKeyDown.
constexpr int16_t kAuxControlButtons = 8;
constexpr int kKeyDown = 0x0A;
constexpr const char* kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The tap's port while one is installed: the callback re-enables it.
std::atomic<CFMachPortRef> TAP_PORT{nullptr};

// The watchdog waits here while a tap thread lives.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
};

Watch& WATCH() {
  static auto* w = new Watch;
  return *w;
}

// Volume keys are codes 0, 1 and 7; delta_of gives +1 for 0 and 2, -1 for 1 and 3, and 0 for mute.
bool is_volume(uint16_t code) { return code == 0 || code == 1 || code == 7; }
int32_t delta_of(uint16_t code) {
  switch (code) {
    case 0: case 2: return 1;
    case 1: case 3: return -1;
    default: return 0;
  }
}

// When the system disables the tap after a timeout or user input, the tap is re-enabled at once
// and that notification is passed on.
CGEventRef tap_callback(CGEventTapProxy, CGEventType type, CGEventRef event, void*) {
  if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    if (CFMachPortRef port = TAP_PORT.load()) CGEventTapEnable(port, true);
    return event;
  }
  if (type != kCGEventSystemDefined) return event;
  auto ns = NSEventFromCGEvent(event);
  if (!ns) return event;
  auto key = handled_key(ns->subtype, ns->data1);
  if (!key) return event;

  const Settings s = settings();
  const CGPoint at = CGEventGetLocation(event);
  const CGEventFlags flags = CGEventGetFlags(event);
  KeyEvent e{key->code, key->down, (flags & kCGEventFlagMaskAlternate) != 0, (flags & kCGEventFlagMaskShift) != 0,
             at.x, at.y};
  std::vector<uint32_t> targets;
  bool adjustable = false;
  std::optional<uint32_t> under;
  // Ask the system only what the decision needs.
  if (!is_volume(e.code)) {
    if (s.brightness) targets = target_displays(s.all_displays, at.x, at.y);
  } else if (s.volume && !(e.option && !e.shift)) {
    adjustable = audio::adjustable(e.code == 7);
    if (adjustable && e.down) under = display_at(at.x, at.y);
  }
  const Decision d = decide(e, s, targets, adjustable, under, CGMainDisplayID());
  for (const Action& a : d.actions) send_action(a);
  if (d.show_main) {
    if (auto a = tray::app()) tray::show_main(*a);
  }
  return d.remove ? nullptr : event;
}

// Clears the flag under the watch mutex before notifying, so watch_loop cannot read true and then
// miss the wake-up.
void tap_ended() {
  {
    std::lock_guard<std::mutex> lock(WATCH().mu);
    TAP_STARTED = false;
  }
  clk::notify_all(WATCH().cv);
}

// Taps only system-defined events at the head of the session; the Owned wrappers release port and
// source at the end of the block, and tap_ended runs even when creation fails.
void tap_loop() {
  platform::name_this_thread("keys-tap");
  {
    const platform::cf::Owned<CFMachPortRef> tap(CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap,
                                                                  kCGEventTapOptionDefault,
                                                                  CGEventMask{1} << kCGEventSystemDefined,
                                                                  tap_callback, nullptr));
    if (tap) {
      if (const platform::cf::Owned<CFRunLoopSourceRef> source(
              CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap.get(), 0));
          source) {
        TAP_PORT = tap.get();
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopCommonModes);
        CGEventTapEnable(tap.get(), true);
        TAP_RUNNING = true;
        // Launch at login is offered once, when keys first work.
        if (prefs::first_trust()) tray::notify("autostart-on");
        CFRunLoopRun();
        TAP_RUNNING = false;
        TAP_PORT = nullptr;
      }
      // Out of service and released either way, so the next try starts clean.
      CFMachPortInvalidate(tap.get());
    }
  }
  tap_ended();
}

// While untrusted the flag stays false and the wait returns at once, so the watchdog polls every
// kRetry; otherwise it sleeps until the tap thread ends.
void watch_loop() {
  for (;;) {
    ensure_running();
    {
      // Nothing to do while a tap thread lives; its end wakes this.
      std::unique_lock<std::mutex> lock(WATCH().mu);
      clk::wait(lock, WATCH().cv, [] { return !TAP_STARTED.load(); });
    }
    clk::sleep_for(kRetry);
  }
}

}  // namespace

bool trusted() { return AXIsProcessTrustedWithOptions(nullptr) != 0; }

void watch() {
  (void)clk::spawn([] {
    platform::name_this_thread("keys-watchdog");
    watch_loop();
  });
}

void ensure_running() {
  // exchange checks and claims in one step, so concurrent callers start at most one tap thread; an
  // untrusted call leaves the flag alone.
  if (!trusted() || TAP_STARTED.exchange(true)) return;
  // A failed spawn releases the claim and wakes the watchdog so it can retry.
  if (!clk::spawn(tap_loop)) tap_ended();
}

void request_access() {
  const void* names[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {kCFBooleanTrue};
  const platform::cf::Owned<CFDictionaryRef> options(CFDictionaryCreate(
      kCFAllocatorDefault, names, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (AXIsProcessTrustedWithOptions(options.get()) != 0) return;
  // "open" is waited for off the main thread, so it leaves no zombie.
  (void)clk::spawn([] {
    platform::name_this_thread("open-settings");
    (void)platform::spawn::run("open", {kAccessibilityPane});
  });
}

// Bounds are half-open: for a display at x 0 and width 1920, x 1920 lies outside it.
std::optional<uint32_t> display_at(double x, double y) {
  for (uint32_t d : sys::online_displays()) {
    const CGRect b = CGDisplayBounds(d);
    if (b.origin.x <= x && x < b.origin.x + b.size.width && b.origin.y <= y && y < b.origin.y + b.size.height) {
      return d;
    }
  }
  return std::nullopt;
}

// A getter that exists and returns 0 with a value in 0..1 marks a system-controlled display; no
// getter, a failed call or an out-of-range value leaves it a target.
bool is_target(uint32_t display) {
  if (CGDisplayIsBuiltin(display) || vdisplay::is_ours(display)) return false;
  if (auto get = sys::PRIVATE_API.get().get_brightness) {
    // The system controls this display's brightness itself.
    float v = -1;
    if (get(display, &v) == 0 && v >= 0 && v <= 1) return false;
  }
  return true;
}

// A non-target under the pointer gives an empty list even with all_displays, so decide passes the
// key on.
std::vector<uint32_t> target_displays(bool all_displays, double x, double y) {
  auto under = display_at(x, y);
  if (!under || !is_target(*under)) return {};
  if (!all_displays) return {*under};
  std::vector<uint32_t> out;
  for (uint32_t d : sys::online_displays())
    if (is_target(d)) out.push_back(d);
  return out;
}

// Example: data1 = (2 << 16) | (kKeyDown << 8) gives code 2, down; the mask rejects any higher
// bit, which keeps code at most 7.
std::optional<HandledKey> handled_key(int16_t subtype, int64_t data1) {
  if (subtype != kAuxControlButtons || (data1 & 0xFFF80000) != 0) return std::nullopt;
  const auto code = static_cast<uint16_t>((data1 >> 16) & 0xFFFF);
  if (code > 3 && code != 7) return std::nullopt;
  return HandledKey{code, ((data1 >> 8) & 0xFF) == kKeyDown};
}

// Once a key is taken, both its down and its up are removed so the system sees neither, but only
// the down yields an action.
Decision decide(const KeyEvent& e, const Settings& s, const std::vector<uint32_t>& targets, bool adjustable,
                std::optional<uint32_t> display_under_pointer, uint32_t main_display) {
  Decision d;
  const bool option_alone = e.option && !e.shift;
  const bool fine = e.option && e.shift;
  const int32_t delta = delta_of(e.code);
  if (is_volume(e.code)) {
    if (option_alone || !s.volume || !adjustable) return d;
    d.remove = true;
    if (!e.down) return d;
    // arg carries the mute flag; the indicator shows under the pointer, or on the main display
    // when no display holds it.
    d.actions.push_back({.kind = static_cast<uint8_t>(ActionKind::Volume),
                         .arg = static_cast<uint8_t>(e.code == 7 ? 1 : 0),
                         .fine = static_cast<uint8_t>(fine ? 1 : 0),
                         .delta = delta,
                         .display = display_under_pointer.value_or(main_display)});
    return d;
  }
  if (!s.brightness || targets.empty()) return d;
  d.remove = true;
  if (!e.down) return d;
  if (option_alone) {
    d.show_main = true;
    return d;
  }
  for (uint32_t t : targets) {
    // For brightness the fine flag travels in arg, not in fine; each target gets its own step.
    d.actions.push_back({.kind = static_cast<uint8_t>(ActionKind::BrightnessStep),
                         .arg = static_cast<uint8_t>(fine ? 1 : 0),
                         .fine = 0,
                         .delta = delta,
                         .display = t});
  }
  return d;
}

}  // namespace keys
