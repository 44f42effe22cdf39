// The command operations that do more than forward one call: the main-thread
// ones with steps of their own ("prefs_set", "profile_auto", "probe") and the
// bodies of the task commands. The HiDPI override operations are in
// commands_override.h.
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
#include "platform/shell/shell.h"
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

// Saves the preferences (of the fan fields only those in `fans`, see
// prefs::set); when the icon placement changed, applies it and shows the
// main window. Returns the record as saved.
Result<prefs::Prefs> prefs_set(platform::shell::App& app, const prefs::Prefs& p, prefs::FanFields fans = {});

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

// ---- the newest call wins ----
//
// "fan_apply" and "ddc_write" set one shared setting (the daemon's fan mode
// with the stored fan fields; one control of one monitor), mostly for a
// slider. Their work runs on the blocking pool, where two calls may run in
// either order, and the last to finish would win. So each call takes a
// ticket when it is dispatched, on the main thread, where a page's calls
// arrive in the order the page sent them; the work for one setting runs
// under that setting's lock, and a call older than one that already took
// effect on the setting is skipped. The setting ends at the newest call's
// value however the pool orders the work. A call that failed took no effect,
// so an older one still runs after it (as if they had run in order).

// The next ticket; tickets only grow.
uint64_t take_ticket();

// "fan_apply" on the pool: asks the daemon for the mode `wanted` gives
// (helper::prefs_mode) and, only once it took it, saves the fan fields;
// returns the preferences as saved. A refusal saves nothing, and since the
// daemon keeps a mode it answered "err" to, the mode the preferences ask
// for is sent again (its answer ignored); so is it after a failed save. A
// mode line without an answer (time-out, lost reply) saves nothing and
// sends nothing more: the watcher's next pass puts the stored mode back
// should the daemon run another. Sending and saving are one change of the
// fan mode (helper::change_fan_mode), so the watcher never puts an older
// mode back. Skipped when a newer call's mode was taken: then nothing is
// sent or saved and the answer is the preferences as they are.
Result<prefs::Prefs> fan_apply(uint64_t ticket, const prefs::Prefs& wanted);

// "ddc_write" on the pool: ddc::write_n(display, code, value, 2). Skipped,
// successfully, when a newer call for the same display and code was written.
Result<void> ddc_write(uint64_t ticket, uint32_t display, uint8_t code, uint16_t value);

// "volume_set": writes the volume (pct capped at 100) and then the mute (on
// when pct is 0, else `muted`) of the default output, and returns the level
// now in effect; none when there is no default output or its volume cannot
// be set. A write the device refuses is passed over (the level shows what
// is in force); one the system took and could not keep fails with
// error::Error::kNotKept, and nothing more is written.
Result<std::optional<audio::Level>> volume_set(uint8_t pct, bool muted);

}  // namespace commands
