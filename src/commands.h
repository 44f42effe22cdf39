// The command operations that do more than forward one call: the main-thread
// ones with steps of their own ("prefs_set", "profile_auto", "probe") and the
// bodies of the task commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio.h"
#include "error.h"
#include "json.h"
#include "platform/shell.h"
#include "prefs.h"
#include "profiles.h"

namespace commands {

// Which private interfaces this system offers, and its version.
struct ProbeReport {
  bool modes = false;
  bool info = false;
  bool ddc = false;
  bool virtual_display = false;
  std::string macos;
};

// Never fails: a missing function or class only clears its flag, a
// "sw_vers" that cannot run leaves `macos` empty. Nothing is cached.
ProbeReport probe();
json::Json to_json(const ProbeReport& r);

// Saves the preferences; when the icon placement changed, applies it and
// shows the main window. Returns the record as saved.
Result<prefs::Prefs> prefs_set(platform::shell::App& app, const prefs::Prefs& p);

// "profile_auto": with `on`, flags exactly the profile named `name` (byte
// for byte) as the display's automatic one and clears the others (a name
// that no profile has clears them all); without, clears every flag. Stores
// the whole list and returns it as stored.
Result<profiles::List> profile_auto(uint32_t display, const std::string& name, bool on);

// "sysmon": the system snapshot as its JSON reply (blocking: runs /bin/ps).
json::Json sysmon();

// "fan_apply" before the daemon is asked: the current preferences with the
// four fan fields replaced (the share capped at 100), after checking that
// `custom` is a valid curve whatever the mode.
Result<prefs::Prefs> fan_wanted(const std::string& mode, const std::string& profile, uint8_t manual,
                                const std::string& custom);
// Saves the four fan fields of `wanted` into the preferences as they are now,
// so that a change saved meanwhile by another command survives.
Result<prefs::Prefs> save_fan_fields(const prefs::Prefs& wanted);
// "fan_apply" on the pool: asks the daemon for the mode `wanted` gives
// (helper::prefs_mode) and, only once it took it, saves the fan fields;
// returns the preferences as saved. A refusal saves nothing; a failed save
// leaves the daemon in its new mode.
Result<prefs::Prefs> fan_apply(const prefs::Prefs& wanted);

// "volume_set": writes the volume (pct capped at 100) and then the mute (on
// when pct is 0, else `muted`) of the default output, ignoring write errors,
// and returns the level now in effect; none when there is no default output
// or its volume cannot be set.
std::optional<audio::Level> volume_set(uint8_t pct, bool muted);

// ---- HiDPI override files ----
//
// An override file for a monitor goes to
//   /Library/Displays/Contents/Resources/Overrides/DisplayVendorID-<v>/DisplayProductID-<p>
// (v, p in lower-case hex), written with administrator rights through a
// shell script. Installing over an existing file first keeps a copy of it
// as "<file>.bak", once: the first backup is never overwritten. Removing
// puts the backup back, or deletes the file when there is none. Every path
// that goes into a script passes safe_path() first.

struct OverridePlan {
  std::string xml;         // the file text
  std::string path;        // where it goes
  bool installed = false;  // something exists at `path`
  bool backup = false;     // something exists at `path` + ".bak"
};
json::Json to_json(const OverridePlan& plan);

using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;

// The file for `display` with the sizes between 320 x 240 and 16384 x 16384
// (in the order given); "no valid resolutions" when none is left.
Result<OverridePlan> plan(uint32_t display, const Sizes& sizes);
// Sizes to offer, from the largest non-HiDPI mode (else the largest mode
// by pixels); "no modes" when the display has none.
Result<Sizes> override_suggest(uint32_t display);
// The text itself, when it is non-empty and only ASCII letters, digits,
// "/", ".", "_" and "-"; else "unsafe path".
Result<std::string> safe_path(std::string_view path);
// Runs `script` as root; failures in osascript's words.
Result<void> run_admin(std::string_view script);
std::string install_script(std::string_view vendor_folder, std::string_view file, std::string_view temp_file);
std::string remove_script(std::string_view file);

// The bodies of "override_install" (replies the file's path) and
// "override_remove". Blocking: they wait for the administrator prompt.
Result<std::string> override_install(uint32_t display, const Sizes& sizes);
Result<void> override_remove(uint32_t display);

}  // namespace commands
