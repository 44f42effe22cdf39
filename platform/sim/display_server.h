// The simulated display server: the state behind CoreGraphics
// (platform/mac/core_graphics.h), the private display functions
// (platform/mac/skylight.h), the display information dictionary
// (platform/mac/core_display.h) and the window list.
//
// State, per display: identity (vendor, product, serial), product names
// and registry location, bounds origin (the size follows the current mode),
// built-in and main flags, the display it mirrors, the private mode list
// (a mode's number is its position; `listed` modes also appear in the
// public list, one of them flagged as the default), and the current mode.
//
// It is seeded on first use from the "displays" section of machine.json
// (platform::machine_section); the default machine is a built-in HiDPI
// laptop panel, an external 4K monitor and an external 1080p monitor. Keys
// of a display object that the server does not read are kept in `extra`,
// so other stand-ins can seed per-display features of their own there.
//
// What a Mac keeps after a program ends is the machine's, kept in
// display-state.json under the root (a platform::StateFile) and shared by
// every process on the Mac: for each physical display its current mode (a
// switch completed for the session), whether it is switched off
// (`extra`["enabled"]), the physical display it mirrors and, for a built-in
// one, its brightness (`extra`["brightness"]). An entry belongs to the
// display with its id, vendor, product and serial, and names its mode by
// number and size; entries that match no display of machine.json are
// dropped when the server seeds. Every access first takes in what another
// process wrote (one stat() while the file is unchanged), and the listeners
// hear of it from the server's own thread (on_change()); a change is made
// on the file's latest state under its lock, and is refused (the call
// answers kCGErrorFailure, edit() false) when it cannot be written.
// What dies with a program stays in this process's memory and is never
// written: its virtual displays (`virtual_display`) and a physical display's
// mirroring of one, so they are gone when the process ends, however it ends.
//
// Observable: every call is logged in order with its virtual-clock time;
// script() makes a named call fail with a result code.
//
// For other stand-ins (enable/disable, mirroring, gamma, virtual displays,
// built-in brightness): edit() changes the state under the server's lock;
// stage() adds a change to an open configuration transaction (applied on
// complete, dropped on cancel); on_change() is told of every reconfigured
// display, as a Mac tells everyone watching: each display a completed
// transaction changed, and each display an edit() added, removed, moved,
// switched to another mode or mode list, or made (or stopped) mirroring,
// whichever stand-in made it; log_call() and take_scripted() give their own
// calls the same log and failure switches.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/sim/cg_types.h"

namespace platform::display_server {

// One entry of a display's private mode list.
struct Mode {
  uint32_t width = 0, height = 0;  // points
  uint32_t depth = 8;
  uint16_t hz = 60;
  float scale = 1;          // backing scale; above 1 is HiDPI
  bool listed = true;       // also in the public list
  bool is_default = false;  // flagged default in the public list

  bool operator==(const Mode&) const = default;
};

Mode make_mode(uint32_t width, uint32_t height, float scale = 1, uint16_t hz = 60, bool listed = true,
               bool is_default = false);

struct Display {
  CGDirectDisplayID id = 0;
  // The product name per locale, as the information dictionary gives it:
  // none = no "DisplayProductName" key; empty = an empty dictionary.
  std::optional<std::vector<std::pair<std::string, std::string>>> names;
  std::optional<std::string> location;  // "IODisplayLocation"
  uint32_t vendor = 0, product = 0, serial = 0;
  bool builtin = false;
  bool main = false;
  CGDirectDisplayID mirror_of = 0;
  double width_mm = 0, height_mm = 0;
  double x = 0, y = 0;  // bounds origin in global points
  std::vector<Mode> modes;
  int32_t current = -1;  // mode number
  // Made by a program (platform/mac/virtual_display.h): lives as long as the
  // program's process and is never kept.
  bool virtual_display = false;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

// ---- state ----

// The default machine's displays, and as the machine section.
std::vector<Display> default_displays();
nlohmann::ordered_json to_json(const std::vector<Display>& displays);
// Unreadable parts fall back to the defaults.
std::vector<Display> from_json(const nlohmann::ordered_json& section);

// Seeds the state from machine.json and display-state.json again (first use
// does this by itself).
void reload();
// Replaces the whole state (tests: a fixture machine), and what the
// machine keeps with it.
void set_displays(std::vector<Display> displays);
// A copy of the state.
std::vector<Display> displays();
// Lets `fn` read the state under the server's lock, without a copy. Keep
// `fn` short and call no CoreGraphics function from it.
void look(const std::function<void(const std::vector<Display>&)>& fn);
std::optional<Display> find(CGDirectDisplayID id);
// Changes the state under the server's lock. Keep `fn` short and call no
// CoreGraphics function from it. Before it returns, outside the lock, the
// on_change() listeners hear of every display whose configuration it
// changed (added, removed, origin, main flag, mirroring, mode list, current
// mode, switched off or on), in ascending id order; a change of anything else (the built-in
// brightness in `extra`, names) is no reconfiguration and tells nobody.
// What the machine keeps is made possible (no mirror loop, the main display
// on when every one would be off) and written to display-state.json before
// the lock is let go, so nobody sees a state the machine did not keep.
// False when it changed and could not be written: nothing changed.
bool edit(const std::function<void(std::vector<Display>&)>& fn);

// ---- windows (front to back) ----

struct Window {
  std::optional<int64_t> layer = 0;
  std::optional<int64_t> owner_pid;
  std::optional<double> alpha = 1.0;
  std::optional<CGRect> bounds;
  std::string owner_name;
};
void set_windows(std::vector<Window> windows);
std::vector<Window> windows();

// ---- configuration transactions ----

// What CGBeginDisplayConfiguration, CGCompleteDisplayConfiguration and
// CGCancelDisplayConfiguration do (platform/mac/core_graphics.h answers with these).
CGError begin_configuration(CGDisplayConfigRef* config);
CGError complete_configuration(CGDisplayConfigRef config, uint32_t option);
CGError cancel_configuration(CGDisplayConfigRef config);

using Change = std::function<void(std::vector<Display>&)>;
// Adds `change` to the open transaction `config`; it runs on a successful
// complete. kCGErrorIllegalArgument when `config` is not open.
CGError stage(CGDisplayConfigRef config, CGDirectDisplayID display, Change change);
// Called for every display that a completed transaction or an edit()
// reconfigured (see edit()), and for every display another process
// reconfigured. Listeners are told one notice at a time, in the order the
// changes were made or seen, never under the server's lock and never from
// inside a query (whose caller may hold locks of its own): what another
// process changed is told by the server's own notifier thread (known to
// platform::clock, so a test's settle() waits for it). The displays a
// completed transaction or an edit() changed are told before it returns, on
// its caller's thread (waiting while another thread tells), so a listener
// must not take a lock that the caller of a change might hold. A listener
// may call the server; a change it makes itself is told after it returns.
void on_change(std::function<void(CGDirectDisplayID)> listener);

// ---- the stand-in's side ----
// The log and the failure switches.

struct Call {
  std::string text;   // "CGSConfigureDisplayMode(c1, 2, 7)"
  clock::Instant at;  // platform::clock::now() when it was made
};
// The log keeps the latest 4096 calls.
std::vector<Call> calls();
// Only the texts.
std::vector<std::string> call_texts();
void clear_calls();
void log_call(std::string text);

// The next `times` calls named `call` fail with `code` (times < 0: every
// call). With `takes_effect`, a failing CGCompleteDisplayConfiguration still
// applies its changes, as a system that reconfigured but reported an error.
void script(const std::string& call, CGError code, int times = 1, bool takes_effect = false);
void clear_scripts();
struct Scripted {
  CGError code;
  bool takes_effect;
};
// Consumes one scripted failure of `call`, if any.
std::optional<Scripted> take_scripted(std::string_view call);

// The text for a configuration in the log: "c1", "c2", ... ("null").
std::string config_name(CGDisplayConfigRef config);

// "Name(a, b)" for the log, from numbers and texts.
inline std::string arg_text(const std::string& s) { return s; }
inline std::string arg_text(const char* s) { return s; }
template <typename T>
std::string arg_text(T v) {
  return std::to_string(v);
}
template <typename... Args>
std::string call_text(std::string_view name, const Args&... args) {
  std::string out(name);
  out += '(';
  bool first = true;
  ((out += (first ? "" : ", "), out += arg_text(args), first = false), ...);
  out += ')';
  return out;
}

}  // namespace platform::display_server
