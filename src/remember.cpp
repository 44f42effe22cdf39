/*
 * Keeps each monitor's last confirmed mode in the modes store and runs the background watcher that
 * puts modes and automatic profiles back when displays change. start spawns start_loop, which
 * polls online() and calls reapply twice after each change, passing the newly appeared displays
 * only the first time. reapply prefers profiles::auto_for and falls back to load_modes, turning a
 * Saved into a concrete mode through pick. save holds the modes store's lock across load and
 * write, while reapply skips all of its work while displays::PENDING holds a change.
 */
#include "remember.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>

#include "bright.h"
#include "ddc.h"
#include "platform/base/clock.h"
#include "platform/base/thread_name.h"
#include "prefs.h"
#include "profiles.h"
#include "store.h"
#include "sys.h"
#include "tray.h"
#include "vdisplay.h"
#include "warm.h"

namespace remember {

namespace clk = platform::clock;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kColourPreset = 0x14;
// Time given to the monitor after a preset write before brightness is sent.
constexpr clk::Duration kPresetSettle = 600ms;
// Write twice: the value is final (brightness reports it to the pages).
constexpr uint8_t kFinal = 2;

constexpr clk::Duration kPoll = 4s;
// Three poll periods; a longer span between polls is taken as a gap.
constexpr clk::Duration kGap = 12s;
constexpr clk::Duration kFirstWait = 3s;
constexpr clk::Duration kSecondWait = 5s;

Result<Modes> read_modes(const json::Json& v) {
  if (!v.is_object()) return Err("invalid type: expected a map");
  Modes out;
  // One bad record fails the whole map, so load_modes falls back to empty.
  for (const auto& [key, record] : v.items()) out[key] = TRY(deserialize_saved(record));
  return out;
}

json::Json to_json(const Modes& modes) {
  json::Json out = json::Json::object();
  for (const auto& [key, saved] : modes) out[key] = serialize_saved(saved);
  return out;
}

bool same(const displays::Mode& m, const Saved& want) {
  // All four fields must match; this is used both for the exact pick and for the "already current"
  // test.
  return m.width == want.width && m.height == want.height && m.hidpi == want.hidpi && m.hz == want.hz;
}

std::set<uint32_t> online() {
  const std::vector<uint32_t> list = sys::online_displays();
  // A sorted set is needed for the equality test and set_difference in start_loop.
  return {list.begin(), list.end()};
}

bool pending_change() {
  std::lock_guard<std::mutex> g(displays::PENDING.mu);
  return displays::PENDING.value.kind != displays::Pending::Kind::Nothing;
}

}  // namespace

json::Json serialize_saved(const Saved& s) {
  json::Json out = json::Json::object();
  out["width"] = s.width;
  out["height"] = s.height;
  out["hidpi"] = s.hidpi;
  out["hz"] = s.hz;
  return out;
}

Result<Saved> deserialize_saved(const json::Json& v) {
  TRY(json::check_record(v, "struct Saved", 4, 4));
  Saved s;
  // In the array form the values are read by position in field order.
  if (v.is_array()) {
    s.width = TRY(json::read<uint32_t>(v[0]));
    s.height = TRY(json::read<uint32_t>(v[1]));
    s.hidpi = TRY(json::read<bool>(v[2]));
    s.hz = TRY(json::read<uint32_t>(v[3]));
    return s;
  }
  s.width = TRY(json::field<uint32_t>(v, "width"));
  s.height = TRY(json::field<uint32_t>(v, "height"));
  s.hidpi = TRY(json::field<bool>(v, "hidpi"));
  s.hz = TRY(json::field<uint32_t>(v, "hz"));
  return s;
}

Modes load_modes() { return store::load<Modes>(store::MODES, read_modes, Modes{}); }

const displays::Mode* pick(const std::vector<displays::Mode>& modes, const Saved& want) {
  for (const displays::Mode& m : modes) {
    // An exact match, rate included, wins outright.
    if (same(m, want)) return &m;
  }
  const displays::Mode* best = nullptr;
  for (const displays::Mode& m : modes) {
    if (m.width != want.width || m.height != want.height || m.hidpi != want.hidpi) continue;
    // With >=, a later mode at the same rate replaces an earlier one: for 60, 120, 120 the second
    // 120 is chosen.
    if (!best || m.hz >= best->hz) best = &m;
  }
  return best;
}

void save(uint32_t display) {
  // With `remember` off nothing is recorded.
  if (!prefs::get().remember) return;
  const auto modes = displays::modes(display);
  if (!modes) return;
  const auto current = std::find_if(modes->begin(), modes->end(), [](const displays::Mode& m) { return m.current; });
  if (current == modes->end()) return;
  const std::string key = displays::display_key(sys::ident(display));
  // The lock is taken only after the mode query, so it covers just the load and the write.
  auto guard = store::lock(store::MODES);
  Modes stored = load_modes();
  // Entries are replaced whole; other monitors' entries are kept.
  stored[key] = Saved{current->width, current->height, current->hidpi, current->hz};
  (void)store::save(store::MODES, to_json(stored));
}

void reapply(const std::set<uint32_t>& added) {
  // A pending change also skips restoring warmth, not only modes.
  if (pending_change()) return;
  warm::restore_all();
  const bool remember_on = prefs::get().remember;
  const Modes stored = load_modes();

  for (uint32_t display : sys::online_displays()) {
    const sys::Ident ident = sys::ident(display);
    // Mirrors, built-in panels and this program's virtual displays are left alone.
    if (ident.mirror_of || ident.builtin || vdisplay::is_ours(display)) continue;

    std::optional<Saved> target;
    // An automatic profile takes precedence over the remembered mode, even when `remember` is off.
    if (const auto profile = profiles::auto_for(display)) {
      if (added.contains(display)) {
        // The monitor ignores DDC for a moment after a preset change; without
        // the pause the brightness that follows would be lost.
        if (profile->preset && ddc::write_n(display, kColourPreset, *profile->preset, kFinal)) {
          // The pause follows only a successful preset write.
          clk::sleep_for(kPresetSettle);
        }
        if (profile->brightness) (void)bright::apply(display, *profile->brightness, kFinal);
      }
      // The profile's mode is put back on every pass, not only for newly added displays.
      target = profile->mode;
    } else if (remember_on) {
      if (auto it = stored.find(displays::display_key(ident)); it != stored.end()) target = it->second;
    }
    if (!target) continue;

    const auto modes = displays::modes(display);
    if (!modes) continue;
    // A display already in the target mode is not switched again.
    const bool already = std::any_of(modes->begin(), modes->end(),
                                     [&](const displays::Mode& m) { return m.current && same(m, *target); });
    if (already) continue;
    // A target with no matching mode, and any switch failure, is passed over silently.
    if (const displays::Mode* chosen = pick(*modes, *target)) (void)displays::apply_mode(display, chosen->id, 0);
  }
}

void start_loop() {
  platform::name_this_thread("display-watch");
  std::set<uint32_t> previous = online();
  clk::Instant previous_time = clk::now();
  for (;;) {
    clk::sleep_for(kPoll);
    const std::set<uint32_t> current = online();
    const clk::Instant t = clk::now();
    // A clock reading earlier than the last one is no gap.
    const bool gap = t > previous_time && t - previous_time > kGap;
    previous_time = clk::now();
    if (current == previous && !gap) continue;

    std::set<uint32_t> added;
    // Only new ids go into `added`; removed displays need no action.
    std::set_difference(current.begin(), current.end(), previous.begin(), previous.end(),
                        std::inserter(added, added.end()));
    // Updated before the waits, so the next poll compares against this set.
    previous = current;

    tray::displays_changed();
    clk::sleep_for(kFirstWait);
    reapply(added);
    tray::displays_changed();
    clk::sleep_for(kSecondWait);
    // The second pass gets no added displays, so presets and brightness are written once per
    // appearance.
    reapply({});
    tray::displays_changed();
    // The sequence's own time never counts as a gap.
    previous_time = clk::now();
  }
}

// The spawn result is discarded, so a failure to start the thread goes unreported.
void start() { (void)clk::spawn(start_loop); }

}  // namespace remember
