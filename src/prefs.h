// The application preferences: one small record kept in prefs.json and in a
// process-wide cache.
//
// get() hands out a copy, loading the file on first use. A missing, damaged
// or unreadable file (or no HOME) means the defaults, silently; nothing is
// written back by reading. Older files may carry "dock": false, which
// becomes presence "menubar" while presence is still "both"; "dock" is never
// written.
//
// set(p) first brings the login agent in line with p.autostart (always
// rewritten or removed, changed or not), then writes prefs.json, then
// replaces the cache. A login-agent failure changes nothing; a file failure
// puts the login agent back and keeps the cache. Without HOME only the cache
// changes.
//
// Saves are serialised: a save's login-agent change and file write never
// interleave with another's, and the file always holds what the cache
// holds. To change some fields without losing a save made meanwhile by
// another thread, use update(fn): fn runs on the current record and the
// result is saved under the same lock.
//
// prefs.json, two-space indented, keys in this order, no final line break:
//   {
//     "autostart": false,
//     "autostart_asked": false,
//     "presence": "both",
//     "remember": true,
//     "combined": true,
//     "fan_mode": "auto",
//     "fan_profile": "balanced",
//     "fan_manual": 50,
//     "fan_custom": "50:0,65:25,75:55,85:100"
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json.h"

namespace prefs {

// The login agent's label.
inline constexpr std::string_view LOGIN_LABEL = "app.quillhaven.login";

// Where the application shows itself.
enum class Presence {
  Both,     // Dock icon and menu-bar item
  Dock,     // Dock icon only
  Menubar,  // menu-bar item only
  Hidden,   // neither
};

struct Prefs {
  bool autostart = false;        // launch at login wanted
  bool autostart_asked = false;  // launch at login was switched on automatically once
  Presence presence = Presence::Both;
  std::optional<bool> dock;  // read from older files only, never written
  bool remember = true;      // re-apply each monitor's chosen mode
  bool combined = true;      // combined hardware and software brightness range
  std::string fan_mode = "auto";
  std::string fan_profile = "balanced";
  uint8_t fan_manual = 50;
  std::string fan_custom = "50:0,65:25,75:55,85:100";

  bool operator==(const Prefs&) const = default;
};

// "both", "dock", "menubar", "hidden".
std::string_view presence_name(Presence p);
// A presence name (exact), or an object whose only key is one of them with
// the value null.
Result<Presence> read_presence(const json::Json& v);

// The record from JSON: unknown keys are ignored, absent keys take their
// defaults, "dock" may be true, false or null. Refusals read like
// "invalid type: integer `5`, expected struct Prefs" or
// "invalid value: integer `300`, expected u8".
Result<Prefs> read_prefs(const json::Json& v);
// The nine keys, no "dock".
json::Json to_json(const Prefs& p);
// Compact, for command replies.
std::string serialize_prefs(const Prefs& p);

// The preferences as prefs.json holds them, migrated; the defaults when
// there is no such file or it is damaged. get() caches its first result.
Prefs load();
// A copy of the current preferences.
Prefs get();
// The fan fields belong to "fan_apply", which sends them to the fan helper
// first. A save through "prefs_set" replaces only those its record names;
// the others keep the values stored at the moment of the save, so a page
// that holds an older copy of the record and leaves them out (the General
// tab) never puts older fan settings back.
struct FanFields {
  bool mode = true;     // fan_mode
  bool profile = true;  // fan_profile
  bool manual = true;   // fan_manual
  bool custom = true;   // fan_custom
};
// The fan fields that `v`, a record as JSON, names.
FanFields fan_fields_named(const json::Json& v);

// Makes `p` the current preferences (login agent, file, cache); of its fan
// fields only those in `replaced`.
Result<void> set(const Prefs& p, FanFields replaced = {});
// Runs `fn` on the current preferences and saves the result, with no other
// save in between. `fn` must not save itself. Returns the saved record.
Result<Prefs> update(const std::function<void(Prefs&)>& fn);

// The first time the key tap finds Accessibility access: switches launch at
// login on and marks it asked. True when it saved.
bool first_trust();
// At start-up: rewrites the login agent when launch at login is on.
void refresh_autostart();

}  // namespace prefs
