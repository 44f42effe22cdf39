// Remembered modes and the display-change watcher.
//
// The mode the user last confirmed is kept per monitor in modes.json, keyed
// by the display key ("vendor-product-serial"), while `remember` is on in the
// preferences:
//
//   {
//     "20306-9271-16843009": {
//       "width": 2560,
//       "height": 1440,
//       "hidpi": true,
//       "hz": 60
//     }
//   }
//
// Entries are only ever added or replaced. A file that is not one object of
// such records (a key missing or given twice in a record) counts as empty;
// the next save then writes only its own entry.
//
// The watcher (start()) polls the online display list every 4 s. When the
// set changes, or more than 12 s pass between two polls (the process was held
// up, as after sleep), it sends "displays-changed" to the pages, waits 3 s,
// re-applies, sends it again, waits 5 s, re-applies once more and sends it a
// third time. It never re-applies at start-up.
//
// Re-applying (reapply()) does nothing while a display change awaits
// confirmation. Otherwise it restores every stored warmth, then for each
// online external display that mirrors nothing and is not one of the
// program's virtual displays puts back the mode of its automatic profile
// (with the profile's colour preset and brightness when the display has just
// appeared; the monitor gets 600 ms after a preset before the brightness,
// as it ignores DDC for a moment after a preset change), or else, with
// `remember` on, its remembered mode. Every failure is dropped and the next
// display is handled.
//
// A profile keeps its mode as a Saved too.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "displays.h"
#include "error.h"
#include "json.h"

namespace remember {

// A display mode by what the user sees of it: size in points, HiDPI, rate.
struct Saved {
  uint32_t width = 0;
  uint32_t height = 0;
  bool hidpi = false;
  uint32_t hz = 0;
  bool operator==(const Saved&) const = default;
};

// {"width", "height", "hidpi", "hz"}, in that order.
json::Json serialize_saved(const Saved& s);
// An object with those four keys in any order (others skipped), or an array
// of the four values in field order. Errors read like "missing field `hz`"
// and "invalid type: string \"x\", expected struct Saved".
Result<Saved> deserialize_saved(const json::Json& v);

// Display key -> remembered mode.
using Modes = std::map<std::string, Saved>;
// modes.json; empty when missing or unreadable.
Modes load_modes();

// The mode of `modes` to switch to for `want`: the first with its size,
// HiDPI flag and rate; else the one of that size and flag with the highest
// rate (the later one on a tie); else none.
const displays::Mode* pick(const std::vector<displays::Mode>& modes, const Saved& want);

// Records the display's current mode under its display key when `remember`
// is on; every failure is ignored.
void save(uint32_t display);

// Re-applies the stored settings as described above; `added` holds the
// displays that have just appeared.
void reapply(const std::set<uint32_t>& added);

// Starts the watcher thread (detached, for the life of the process).
void start();
// The watcher's body.
void start_loop();

}  // namespace remember
