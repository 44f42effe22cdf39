// Profiles: named presets of one monitor, kept per monitor so that they
// follow it across ports and reconnections.
//
// A profile holds the display mode (as a remember::Saved) and, optionally,
// a brightness percent, a DDC colour preset (VCP 0x14), a DDC input source
// (VCP 0x60), a flag making it the monitor's automatic profile, and a scene
// (Night Shift on or off with a strength, and the pages' theme).
//
// profiles.json, in the data folder, maps display keys
// ("vendor-product-serial") to non-empty lists; an emptied list loses its
// key:
//
//   {
//     "1552-41010-0": [
//       {
//         "name": "Work",
//         "mode": {
//           "width": 1920,
//           "height": 1080,
//           "hidpi": false,
//           "hz": 60
//         },
//         "brightness": 70,
//         "input": null,
//         "preset": 5,
//         "auto": true,
//         "scene": {
//           "night": true,
//           "strength": 0.5,
//           "theme": "dark"
//         }
//       }
//     ]
//   }
//
// Reading is forgiving about form and strict about content: `brightness`,
// `input`, `preset` and `scene` may be missing or null, `auto` may be missing
// (not null), unknown keys are skipped, a profile or scene may be an array of
// its fields in order. Anything wrong anywhere (a missing name, a number out
// of its type's range, a key given twice) makes the whole file count as
// empty; the next write then holds only what was written.
//
// Every operation reads the file afresh. Changes hold the store's lock on
// the file from reading to writing, so two concurrent changes never lose one
// another.
//
// Limits: at most 12 profiles per monitor; names 1-40 characters after
// trimming, no control characters, compared byte for byte (saving trims,
// applying and deleting take the name exactly as given).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"
#include "remember.h"

namespace profiles {

struct Scene {
  bool night = false;     // Night Shift on or off
  float strength = 0.0f;  // Night Shift strength, 0-1
  std::string theme;      // "light", "dark" or "system"
  bool operator==(const Scene&) const = default;
};

struct Profile {
  std::string name;
  remember::Saved mode;
  std::optional<uint8_t> brightness;  // 0-100
  std::optional<uint16_t> input;      // 0-255
  std::optional<uint16_t> preset;
  bool auto_ = false;  // "auto" in JSON: the monitor's automatic profile
  std::optional<Scene> scene;
  bool operator==(const Profile&) const = default;
};

using List = std::vector<Profile>;
// Display key -> that monitor's profiles.
using Map = std::map<std::string, List>;

constexpr size_t MAX_PER_MONITOR = 12;

// ---- JSON ----

json::Json to_json(const Scene& s);
json::Json to_json(const Profile& p);
// The compact array the pages get.
json::Json serialize_profiles(const List& list);
// The file's text: two-space indentation, no line break at the end.
std::string to_text(const Map& map);

// Readers. `scene` errors name "struct Scene", profile errors "struct
// Profile".
Result<Scene> read_scene(const json::Json& v);
// A command's scene argument: null gives none.
Result<std::optional<Scene>> read_opt_scene(const json::Json& v);
Result<Profile> read_profile(const json::Json& v);
Result<Map> read_map(const json::Json& v);

// ---- the file ----

// profiles.json; empty on any failure.
Map load_profiles();
// The display's list; empty when none.
List list(uint32_t display);
// Replaces the display's list (an empty list removes its key) and rewrites
// the file. Returns the list. "no data folder" without HOME; the system's
// text when the folder, the temporary file or the rename fails.
Result<List> put(uint32_t display, const List& list);
// Removes every profile of that exact name (none is not an error) and
// rewrites the file. Returns the stored list.
Result<List> delete_(uint32_t display, std::string_view name);
// The first profile flagged automatic, if any.
std::optional<Profile> auto_for(uint32_t display);

// ---- saving ----

// Trimmed name, or "profile name: 1-40 characters".
Result<std::string> clean_name(std::string_view name);
// Finite strength (clamped to 0-1) and a known theme, or "scene: strength
// 0-1, theme light/dark/system". None passes.
Result<std::optional<Scene>> check_scene(const std::optional<Scene>& scene);

// Stores a profile of the display's current mode under `name` (already
// cleaned), replacing one of the same name; with `auto_` on the others lose
// their flag. Errors: "brightness 0-100, input 0-255", "current mode
// unknown", "at most 12 profiles per monitor", the file's errors.
Result<List> store_profile(uint32_t display, const std::string& name, std::optional<uint8_t> brightness,
                           std::optional<uint16_t> input, std::optional<uint16_t> preset, bool auto_,
                           const std::optional<Scene>& scene);

// The "profile_save" command: checks name and scene, refuses while a
// display change awaits confirmation ("confirm or revert the new mode
// first"), reads the monitor's colour preset when `colour` is set (none
// when it does not answer), then store_profile.
Result<List> save(uint32_t display, std::string_view name, std::optional<uint8_t> brightness,
                  std::optional<uint16_t> input, bool colour, bool auto_, const std::optional<Scene>& scene);

// ---- applying ----

// Switches to the profile's mode (no revert timer), then sets its colour
// preset (pausing 600 ms after a preset write), brightness and, with
// `with_input`, input source; a value the monitor already has is not
// written. A failed preset write does not stop the rest but is the result;
// any other failure stops at once, leaving what was done.
Result<void> apply(uint32_t display, const Profile& profile, bool with_input);

// Applies the display's first profile of that exact name (input included),
// then its scene's Night Shift settings; a Night Shift failure is only
// printed to standard error. Returns the scene's theme.
Result<std::optional<std::string>> apply_named(uint32_t display, std::string_view name);

// ---- across monitors ----

// The end of an operation over several monitors: the count when there are
// no failures and it is above 0; "no monitor has this profile" for none at
// all; else "done on N; failure; failure".
Result<uint64_t> summarize(uint64_t count, const std::vector<std::string>& failures);

struct Applied {
  std::optional<std::string> theme;
  uint64_t n = 0;
};
// Applies the profile of that name on every online monitor that has one
// (never switching inputs), then the first such profile's scene.
Result<Applied> apply_all(std::string_view name);

// Saves the current state of every online display (not the program's
// virtual displays nor mirrors) as a profile of that name.
Result<uint64_t> save_all(std::string_view name, bool auto_, const std::optional<Scene>& scene);

// Copies the source monitor's colour preset and red, green and blue gains
// (rescaled to each target's range) to every other external monitor.
// Returns how many took the preset.
Result<uint64_t> copy_colour(uint32_t source);

}  // namespace profiles
