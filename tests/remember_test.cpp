// Remembered modes (modes.json), the display-change watcher's schedule on the
// virtual clock, and what re-application does to which display.
#include "remember.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "displays.h"
#include "lib.h"
#include "platform/base/clock.h"
#include "platform/mac/cg_gamma.h"
#include "platform/mac/cg_gamma_testing.h"
#include "platform/mac/iokit_av.h"
#include "platform/mac/iokit_av_testing.h"
#include "platform/shell/shell.h"
#include "platform/sim/display_server.h"
#include "platform/sim/sim.h"
#include "prefs.h"
#include "sys.h"
#include "profiles.h"
#include "support/files.h"
#include "support/monitor_log.h"
#include "support/on_clock.h"
#include "support/sim_env.h"
#include "tray.h"
#include "vdisplay.h"

namespace {

namespace clk = platform::clock;
namespace ds = platform::display_server;
namespace fs = std::filesystem;
namespace io = platform::iokit_av;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using remember::Saved;
using testing_support::on_clock;

// Displays of the default machine.
constexpr uint32_t kBuiltin = 1;
constexpr uint32_t kMonitor4k = 2;    // answers DDC; current mode 3 (1920x1080 HiDPI 60)
constexpr uint32_t kMonitor1080 = 3;  // silent; current mode 0 (1920x1080 60)
// Keys under which modes.json files each display's entry; the tests compare both the raw file text
// and the loaded map against them.
const std::string kBuiltinKey = "4173-40992-0";
const std::string k4kKey = "20306-9271-16843009";
const std::string k1080Key = "20306-9302-808464432";

// Fixture on the simulated machine; SetUp switches to the virtual clock, so the watcher's polls
// and pauses happen only when a test jumps or advances time.
class RememberTest : public testing_support::SimTest {
 protected:
  void SetUp() override { clk::use_virtual(); }

  // Path inside the simulated home's data folder; data("") is the folder itself, which
  // ReapplyRules wipes before each case.
  fs::path data(const std::string& name) const {
    return env_.home() / "Library/Application Support/Quillhaven" / name;
  }
  // The raw file text, so the tests can check exact formatting: two-space indent and no trailing
  // newline.
  std::string modes_text() const { return testing_support::slurp(data("modes.json")); }

  // ASSERT_TRUE inside a void helper returns only from this helper, not from the calling test.
  static void set_remember(bool on) {
    ASSERT_TRUE(prefs::update([&](prefs::Prefs& p) { p.remember = on; }));
  }

  // The shell and the menu-bar part, so that events reach the pages.
  shell::App& app() {
    // Built on the first call and cached in app_, so every later call and changes_since_last read
    // the same shell's sent events.
    if (!app_) {
      shell::Options options;
      options.port = 0;
      options.open_browser = false;
      auto built = shell::build({}, lib::context(), options);
      EXPECT_TRUE(built) << built.error();
      app_.emplace(*built);
      // The menu-bar part is set up on the built shell; EXPECT rather than ASSERT because this
      // function must return a reference.
      EXPECT_TRUE(tray::init(*app_));
    }
    return *app_;
  }

  // DDC requests and mode switches; a DDC request comes first on a tie, as
  // nothing here switches a mode while a write is under way.
  static std::vector<std::string> timeline(std::optional<clk::Instant> origin = std::nullopt) {
    // With an origin, each entry starts with whole seconds since it, as in "35 mode 2 6"; without
    // one, entries are bare, as in "mode 2 6".
    return testing_support::monitor_timeline(testing_support::Tie::DdcFirst, origin);
  }

  // The "displays-changed" events sent since the last call, as whole
  // seconds since `origin`.
  std::vector<int64_t> changes_since_last(clk::Instant origin) {
    // Only events after index seen_ are read, so each call reports just what was sent since the
    // previous call.
    std::vector<int64_t> out;
    const auto sent = app().sent();
    for (size_t i = seen_; i < sent.size(); ++i) {
      if (sent[i].event != "displays-changed") continue;  // brightness events of re-applied profiles
      EXPECT_EQ(sent[i].payload, "null");
      out.push_back((sent[i].at - origin) / 1s);
    }
    // seen_ moves past skipped non-matching events too, so they are never looked at again.
    seen_ = sent.size();
    return out;
  }

  // Removes by id; plug appends, so a replugged display goes to the end of the list.
  static void unplug(uint32_t display) {
    ds::edit([&](auto& all) { std::erase_if(all, [&](const ds::Display& d) { return d.id == display; }); });
  }
  static void plug(const ds::Display& display) {
    ds::edit([&](auto& all) { all.push_back(display); });
  }

  // Empties the display-server call log and the DDC transfer log that timeline() reads, so it
  // shows only what follows.
  static void clear_logs() {
    ds::clear_calls();
    io::clear_transfers();
  }

  // Empty until app() is first called.
  std::optional<shell::App> app_;
  size_t seen_ = 0;
};

// An automatic profile named "Desk"; a nullopt preset or brightness leaves that part out, so only
// the mode switch is applied, as in the "remember off" case ("mode 3 3").
profiles::Profile auto_profile(Saved mode, std::optional<uint16_t> preset, std::optional<uint8_t> brightness) {
  profiles::Profile p;
  p.name = "Desk";
  p.mode = mode;
  p.preset = preset;
  p.brightness = brightness;
  p.auto_ = true;
  return p;
}

// ---- modes.json ----

TEST_F(RememberTest, ConfirmedModesAreRememberedPerMonitorWhileRememberIsOn) {
  // A confirmed switch is remembered under the monitor's key.
  ASSERT_TRUE(on_clock([] { return displays::apply_mode(kMonitor4k, 6, 12); }));
  displays::confirm_mode();
  // Mode 6 of the 4K monitor is 2560x1440 HiDPI at 60 Hz, stored as an object of named fields
  // under the monitor's key.
  EXPECT_EQ(modes_text(),
            "{\n  \"" + k4kKey +
                "\": {\n    \"width\": 2560,\n    \"height\": 1440,\n    \"hidpi\": true,\n    \"hz\": 60\n  }\n}");
  // Loading gives back exactly what was written.
  EXPECT_EQ(remember::load_modes(), (remember::Modes{{k4kKey, {2560, 1440, true, 60}}}));

  // A second monitor adds its entry; the first is kept.
  remember::save(kMonitor1080);
  // save stores the monitor's current mode, mode 0 (1920x1080, not HiDPI, 60 Hz), beside the
  // existing entry.
  EXPECT_EQ(remember::load_modes(),
            (remember::Modes{{k4kKey, {2560, 1440, true, 60}}, {k1080Key, {1920, 1080, false, 60}}}));

  // Reading takes arrays and keys in any order; a record with a key given
  // twice makes the whole file empty, and the next save keeps only its entry.
  testing_support::put(data("modes.json"), "{\"a\": [1, 2, false, 3], \"b\": {\"hz\": 4, \"hidpi\": true, "
                                           "\"height\": 5, \"width\": 6, \"other\": 0}}");
  // The array form is read as [width, height, hidpi, hz]; the object form is read by field name in
  // any order, with the unknown "other" ignored, so "b" gives {6, 5, true, 4}.
  EXPECT_EQ(remember::load_modes(), (remember::Modes{{"a", {1, 2, false, 3}}, {"b", {6, 5, true, 4}}}));
  testing_support::put(data("modes.json"), "{\"a\": {\"width\": 1, \"width\": 1, \"height\": 2, \"hidpi\": false, "
                                           "\"hz\": 3}, \"b\": [1, 2, false, 3]}");
  // The repeated "width" in "a" empties the whole result, although "b" on its own would be valid.
  EXPECT_TRUE(remember::load_modes().empty());
  // save starts from that empty map, so "a" and "b" are dropped from the file.
  remember::save(kMonitor1080);
  EXPECT_EQ(remember::load_modes(), (remember::Modes{{k1080Key, {1920, 1080, false, 60}}}));

  // With `remember` off nothing is written, neither by a save nor a confirm.
  set_remember(false);
  // At this point the file holds only the 1080 monitor's entry.
  const std::string before = modes_text();
  remember::save(kMonitor4k);
  ASSERT_TRUE(on_clock([] { return displays::apply_mode(kMonitor4k, 0, 12); }));
  displays::confirm_mode();
  EXPECT_EQ(modes_text(), before);
}

TEST_F(RememberTest, NothingIsRememberedWithoutADataFolder) {
  unsetenv("HOME");
  remember::save(kMonitor4k);  // dropped without a word
  // Loading with no data folder also gives an empty map rather than failing.
  EXPECT_TRUE(remember::load_modes().empty());
}

TEST_F(RememberTest, PickPrefersTheExactRateThenTheFastestOfThatSize) {
  auto mode = [](int32_t id, uint32_t w, bool hidpi, uint32_t hz) {
    displays::Mode m;
    m.id = id;
    m.width = w;
    // Height is derived from width at 16:9: 2560 gives 1440 and 1920 gives 1080, so width alone
    // decides the size in each case.
    m.height = w * 9 / 16;
    m.hidpi = hidpi;
    m.hz = hz;
    return m;
  };
  struct Case {
    const char* what;
    std::vector<displays::Mode> modes;
    std::optional<int32_t> chosen;
  };
  const Saved want{2560, 1440, true, 60};
  // Case by case: two exact 60 Hz matches, the first (id 1) wins; no HiDPI 60 Hz, so the fastest
  // HiDPI 2560 mode, 59 Hz (id 1); two 50 Hz modes tie and the later (id 1) wins, while the 60 Hz
  // 1920 mode is ignored; a wrong HiDPI flag or size leaves nothing.
  const Case cases[] = {
      {"exact rate, first of two", {mode(0, 2560, true, 30), mode(1, 2560, true, 60), mode(2, 2560, true, 60)}, 1},
      {"fastest other rate", {mode(0, 2560, true, 30), mode(1, 2560, true, 59), mode(2, 2560, false, 60)}, 1},
      {"later on a tie", {mode(0, 2560, true, 50), mode(1, 2560, true, 50), mode(2, 1920, true, 60)}, 1},
      {"HiDPI must match", {mode(0, 2560, false, 60)}, std::nullopt},
      {"size must match", {mode(0, 1920, true, 60)}, std::nullopt},
  };
  for (const Case& c : cases) {
    const displays::Mode* got = remember::pick(c.modes, want);
    // Compares ids so that a null result becomes nullopt.
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.chosen) << c.what;
  }
}

// ---- the watcher ----

TEST_F(RememberTest, WatcherTellsThePagesAndReappliesOnEveryChangeOrGap) {
  // The display is copied before it is removed so the second step can plug it back in.
  const ds::Display fhd = *ds::find(kMonitor1080);
  unplug(kMonitor1080);
  app();
  // t0 is taken before start, so all event times count from the watcher's start.
  const clk::Instant t0 = clk::now();
  remember::start();
  clk::settle();

  struct Step {
    const char* what;
    std::function<void()> action;
    clk::Duration held_up;  // time that passes at once, sleepers waking late
    clk::Duration advance;  // then time passing normally
    std::vector<int64_t> events;
    std::vector<std::string> timeline;
  };
  // Polls fall every 4 s, and each change sends events at the poll, 3 s later and 8 s later. The
  // plug at 12 s gives 16, 19, 24; the removal at 28 s gives 32, 35, 40. The clock then stands at
  // 44; a 12 s jump to 56 sends nothing, and a 13 s jump to 69 gives 69, 72, 77.
  const Step steps[] = {
      {"no change for three polls", [] {}, 0s, 12s, {}, {}},
      {"a display added", [&] { plug(fhd); }, 0s, 16s, {16, 19, 24}, {}},
      {"a display removed: the remaining monitor goes back to its remembered mode",
       [&] {
         // The entry is written only now, so the add step had nothing to re-apply; at the 35 s
         // pass the 4K monitor is switched to mode 6.
         testing_support::put(data("modes.json"),
                              json::dump(json::Json{{k4kKey, remember::serialize_saved({2560, 1440, true, 60})}}, 2));
         unplug(kMonitor1080);
       },
       0s, 16s, {32, 35, 40}, {"35 mode 2 6"}},
      {"exactly 12 s between two polls is no gap", [] {}, 12s, 0s, {}, {}},
      {"more than 12 s (the process was held up): the whole sequence", [] {}, 13s, 12s, {69, 72, 77}, {}},
      {"quiet again", [] {}, 0s, 12s, {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clear_logs();
    step.action();
    // A jump moves the clock at once, so sleepers wake late and the watcher sees the gap; advance
    // then lets time pass normally.
    if (step.held_up > 0s) clk::jump(step.held_up);
    clk::advance(step.advance);
    EXPECT_EQ(changes_since_last(t0), step.events);
    EXPECT_EQ(timeline(t0), step.timeline);
  }
}

TEST_F(RememberTest, PluggedInMonitorGetsItsAutomaticProfileOnce) {
  // The 4K monitor's automatic profile: 3008 x 1692 HiDPI, preset 5,
  // brightness 40 % (luminance 25 with `combined` on).
  ASSERT_TRUE(profiles::put(kMonitor4k, {auto_profile({3008, 1692, true, 60}, 5, 40)}));
  const ds::Display uhd = *ds::find(kMonitor4k);
  unplug(kMonitor4k);
  app();
  const clk::Instant t0 = clk::now();
  remember::start();
  clk::advance(6s);
  clear_logs();
  // Plugged at 6 s; the next 4 s poll is at 8 s.
  plug(uhd);
  clk::advance(20s);
  // Seen at the poll at 8 s; preset and brightness only on the first pass
  // at 11 s, the mode switch after the preset's pause; nothing at 16 s.
  EXPECT_EQ(changes_since_last(t0), (std::vector<int64_t>{8, 11, 16}));
  // All at 11 s: preset 5 written twice to 14, brightness read from 10 and then 25 written twice,
  // and finally mode 7 (3008x1692 HiDPI).
  EXPECT_EQ(timeline(t0),
            (std::vector<std::string>{"11 2 set 14 5", "11 2 set 14 5", "11 2 get 10", "11 2 set 10 25",
                                      "11 2 set 10 25", "11 mode 2 7"}));
}

TEST_F(RememberTest, PendingChangeStillSendsTheEventsButReappliesNothing) {
  // Both a remembered mode and the built-in panel's warmth (0.5) are on disk, so any
  // re-application would show up in the timeline or in the gamma formula.
  testing_support::put(data("modes.json"),
                       json::dump(json::Json{{k4kKey, remember::serialize_saved({2560, 1440, true, 60})}}, 2));
  testing_support::put(data("warm.json"), "{\"" + kBuiltinKey + "\": 0.5}");
  {
    // PENDING is read and written only under its mutex.
    std::lock_guard<std::mutex> g(displays::PENDING.mu);
    displays::PENDING.value.kind = displays::Pending::Kind::Mode;
    displays::PENDING.value.display = kMonitor1080;
  }
  app();
  const clk::Instant t0 = clk::now();
  remember::start();
  clk::advance(2s);
  clear_logs();
  unplug(kMonitor1080);
  clk::advance(20s);
  // The change at 2 s is seen at 4 s, and events still follow at 4, 7 and 12.
  EXPECT_EQ(changes_since_last(t0), (std::vector<int64_t>{4, 7, 12}));
  EXPECT_EQ(timeline(), std::vector<std::string>{});
  // The stored warmth was not put back either.
  EXPECT_FALSE(platform::cg_gamma::formula(kBuiltin).has_value());
}

// ---- re-applying ----

TEST_F(RememberTest, ReapplyRules) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::set<uint32_t> added;
    std::vector<std::string> timeline;
    bool warmth;  // the built-in panel's stored warmth went back on
  };
  // Writes the whole file, replacing any entries from before.
  auto remember_modes = [&](std::vector<std::pair<std::string, Saved>> entries) {
    json::Json file = json::Json::object();
    for (const auto& [key, saved] : entries) file[key] = remember::serialize_saved(saved);
    testing_support::put(data("modes.json"), json::dump(file, 2));
  };
  // The ASSERT returns only from this lambda on failure.
  auto profile = [](uint32_t display, profiles::Profile p) { ASSERT_TRUE(profiles::put(display, {p})); };
  const Saved qhd{2560, 1440, true, 60};
  const Saved sxga{1280, 1024, false, 60};

  // Without a newcomer, mode 6 on the 4K monitor is 2560x1440 HiDPI and mode 4 on the 1080 monitor
  // is 1280x1024.
  const Case cases[] = {
      {"remembered modes go back on the external monitors",
       [&] { remember_modes({{k4kKey, qhd}, {k1080Key, sxga}}); }, {}, {"mode 2 6", "mode 3 4"}, true},
      {"a monitor already in its mode is left alone",
       [&] { remember_modes({{k4kKey, {1920, 1080, true, 60}}}); }, {}, {}, true},
      {"the built-in panel is never switched",
       [&] { remember_modes({{kBuiltinKey, {1800, 1169, true, 60}}}); }, {}, {}, true},
      {"a mirroring display is never switched",
       [&] {
         remember_modes({{k4kKey, qhd}, {k1080Key, sxga}});
         // The third listed display, the 1080 monitor, is marked as mirroring the 4K one, so only
         // "mode 2 6" is expected.
         ds::edit([](auto& all) { all[2].mirror_of = kMonitor4k; });
       },
       {}, {"mode 2 6"}, true},
      {"the program's virtual displays are never switched",
       [&] {
         remember_modes({{k4kKey, qhd}, {k1080Key, sxga}});
         auto held = vdisplay::lock_registry();
         // The 1080 monitor is registered as one of the program's own virtual displays; the
         // registry lock is released when the lambda returns.
         vdisplay::register_entry({nullptr, kMonitor1080});
       },
       {}, {"mode 2 6"}, true},
      {"a pending change blocks everything",
       [&] {
         remember_modes({{k4kKey, qhd}});
         std::lock_guard<std::mutex> g(displays::PENDING.mu);
         displays::PENDING.value.kind = displays::Pending::Kind::Mode;
         displays::PENDING.value.display = kMonitor1080;
       },
       {}, {}, false},
      {"the automatic profile beats the remembered mode",
       [&] {
         remember_modes({{k4kKey, qhd}});
         // The profile's 3008x1692 mode (mode 7) is applied instead of the remembered 2560x1440.
         profile(kMonitor4k, auto_profile({3008, 1692, true, 60}, 5, 40));
       },
       {}, {"mode 2 7"}, true},
      {"a newcomer also gets the profile's preset and brightness (40 % = luminance 25), twice each",
       [&] { profile(kMonitor4k, auto_profile({3008, 1692, true, 60}, 5, 40)); }, {kMonitor4k},
       {"2 set 14 5", "2 set 14 5", "2 get 10", "2 set 10 25", "2 set 10 25", "mode 2 7"}, true},
      {"remember off: only the automatic profile and the warmth",
       [&] {
         set_remember(false);
         remember_modes({{k4kKey, qhd}, {k1080Key, sxga}});
         // The profile belongs to the 1080 monitor and its mode is mode 3, the only switch made.
         profile(kMonitor1080, auto_profile({1600, 900, false, 60}, std::nullopt, std::nullopt));
       },
       {}, {"mode 3 3"}, true},
      {"remember off and no profile: only the warmth",
       [&] {
         set_remember(false);
         remember_modes({{k4kKey, qhd}, {k1080Key, sxga}});
       },
       {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh machine (nothing kept of the last case's modes) and data
    // folder for each case.
    fs::remove(platform::sim_root() / "display-state.json");
    ds::reload();
    fs::remove_all(data(""));
    set_remember(true);
    {
      std::lock_guard<std::mutex> g(displays::PENDING.mu);
      displays::PENDING.value = {};
    }
    {
      auto held = vdisplay::lock_registry();
      vdisplay::REGISTRY.list.clear();
    }
    // The colour is reset before warm.json is written, so the warmth check sees only what this
    // case's reapply did.
    sys::restore_color();
    testing_support::put(data("warm.json"), "{\"" + kBuiltinKey + "\": 0.5}");
    c.arrange();
    clear_logs();

    // The comma expression gives on_clock a value to return while reapply runs under the virtual
    // clock; added names the newly plugged displays.
    on_clock([&] { return (remember::reapply(c.added), 0); }, 5s);
    EXPECT_EQ(timeline(), c.timeline);
    // The warmth stays off only when a pending change blocks everything.
    EXPECT_EQ(platform::cg_gamma::formula(kBuiltin).has_value(), c.warmth);
  }
}

}  // namespace
