// Profiles: profiles.json, saving with its limits, applying in order on the
// simulated monitors, the automatic flag, and the operations across
// monitors.
#include "profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "bright.h"
#include "commands.h"
#include "displays.h"
#include "platform/base/clock.h"
#include "platform/mac/core_brightness.h"
#include "platform/mac/core_brightness_testing.h"
#include "platform/mac/disk_testing.h"
#include "platform/mac/iokit_av.h"
#include "platform/mac/iokit_av_testing.h"
#include "platform/sim/display_server.h"
#include "store.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/monitor_log.h"
#include "support/on_clock.h"
#include "support/sim_env.h"

namespace {

namespace clk = platform::clock;
namespace cb = platform::core_brightness;
namespace ds = platform::display_server;
namespace fs = std::filesystem;
namespace io = platform::iokit_av;
using json::Json;
using profiles::Profile;
using profiles::Scene;
using testing_support::on_clock;
using namespace std::chrono_literals;

// Displays of the default machine.
constexpr uint32_t kBuiltin = 1;      // no DDC
constexpr uint32_t kMonitor4k = 2;    // answers DDC; preset 6, gains 50 of 100, input 15
constexpr uint32_t kMonitor1080 = 3;  // silent
// The key the 4K monitor's list is stored under in profiles.json; the reader cases build their
// file text around it.
const std::string k4kKey = "20306-9271-16843009";
// Addresses of the simulated DDC traffic: set_vcp, monitor_vcp and set_monitor_behaviour pick a
// monitor by these, not by display number.
const std::string k4kLocation = "IOService:/sim/dcpext@1/dp0/display0";
const std::string k1080Location = "IOService:/sim/dcpext@2/hdmi0/display0";

// Only the name and mode are set, so the other optional fields stay empty and the automatic flag
// stays off, which names() shows as a bare name.
Profile profile(std::string name, remember::Saved mode) {
  Profile p;
  p.name = std::move(name);
  p.mode = mode;
  return p;
}

// Each profile becomes its name, with a trailing "*" on the flagged one. A whole list, with its
// order and its automatic flag, then compares in one EXPECT, for example {"P0", ..., "P3*"}.
std::vector<std::string> names(const profiles::List& list) {
  std::vector<std::string> out;
  for (const Profile& p : list) out.push_back(p.name + (p.auto_ ? "*" : ""));
  return out;
}

class ProfilesTest : public testing_support::SimTest {
 protected:
  // With the virtual clock, the gaps between DDC writes are read from the recorded transfer times
  // and compared with clk::now().
  void SetUp() override { clk::use_virtual(); }

  // The path is formed from HOME; WriteFailuresKeepTheOldFile unsets HOME to see what happens when
  // it cannot be formed.
  fs::path file() const { return env_.home() / "Library/Application Support/Quillhaven/profiles.json"; }

  static std::vector<std::string> timeline() { return testing_support::monitor_timeline(); }

  // Exact match against every message sent through core_brightness since the last clear_logs().
  static bool sent_to_night_shift(const std::string& message) {
    auto all = cb::messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  // Called before the step under test, so timeline(), transfers() and the Night Shift messages
  // hold only that step's traffic.
  static void clear_logs() {
    ds::clear_calls();
    io::clear_transfers();
    cb::clear_messages();
  }

  // Marks a mode change of the given kind as awaiting confirmation on the 4K monitor, holding
  // PENDING's mutex while writing. Nothing here clears it, so it stays set for the rest of the
  // test.
  static void pending(displays::Pending::Kind kind) {
    std::lock_guard<std::mutex> held(displays::PENDING.mu);
    displays::PENDING.value.kind = kind;
    displays::PENDING.value.display = kMonitor4k;
  }

  // Sets what one simulated monitor reports for a VCP code: its value, its maximum and whether the
  // code is supported. Passing supported=false makes a gain unreadable.
  static void set_vcp(const std::string& location, uint8_t code, uint16_t value, uint16_t max, bool supported = true) {
    ASSERT_TRUE(io::set_monitor_vcp(location, code, {value, max, supported}));
  }
};

// ---- the file ----

TEST_F(ProfilesTest, FileTextAndRoundTrip) {
  // Every optional field is filled, so each key is written with a value; bare leaves brightness
  // and preset unset, and they come out as null.
  Profile full = profile("Work", {2560, 1440, true, 60});
  full.brightness = 70;
  full.preset = 5;
  full.auto_ = true;
  full.scene = Scene{true, 1.0f, "dark"};
  Profile bare = profile("Film", {1920, 1080, false, 24});
  bare.input = 17;
  bare.scene = Scene{false, 0.1f, "system"};
  auto stored = profiles::put(kMonitor4k, {full, bare});
  ASSERT_TRUE(stored.has_value()) << stored.error().fmt();

  // Keys come in a fixed order with a two-space indent. 0.1f is written as 0.1 and 1.0f as 1.0,
  // and the list read back below still compares equal to what was put.
  EXPECT_EQ(testing_support::slurp(file()), R"({
  "20306-9271-16843009": [
    {
      "name": "Work",
      "mode": {
        "width": 2560,
        "height": 1440,
        "hidpi": true,
        "hz": 60
      },
      "brightness": 70,
      "input": null,
      "preset": 5,
      "auto": true,
      "scene": {
        "night": true,
        "strength": 1.0,
        "theme": "dark"
      }
    },
    {
      "name": "Film",
      "mode": {
        "width": 1920,
        "height": 1080,
        "hidpi": false,
        "hz": 24
      },
      "brightness": null,
      "input": 17,
      "preset": null,
      "auto": false,
      "scene": {
        "night": false,
        "strength": 0.1,
        "theme": "system"
      }
    }
  ]
})");
  // The text goes through a temporary file in the same folder, and none may remain after a
  // successful put.
  EXPECT_EQ(testing_support::temp_files_in(file().parent_path()), std::vector<std::string>{});
  EXPECT_EQ(profiles::list(kMonitor4k), (profiles::List{full, bare}));
  EXPECT_EQ(profiles::list(kMonitor1080), profiles::List{});
  // auto_for returns the flagged profile, here the first of two.
  EXPECT_EQ(profiles::auto_for(kMonitor4k), full);

  // The pages' form: the same keys, no white space.
  EXPECT_EQ(json::dump(profiles::serialize_profiles({bare})),
            R"([{"name":"Film","mode":{"width":1920,"height":1080,"hidpi":false,"hz":24},"brightness":null,)"
            R"("input":17,"preset":null,"auto":false,"scene":{"night":false,"strength":0.1,"theme":"system"}}])");

  // An emptied list loses its key.
  ASSERT_TRUE(profiles::put(kMonitor4k, {}).has_value());
  // An empty list removes the monitor's key, and the file becomes an empty object.
  EXPECT_EQ(testing_support::slurp(file()), "{}");
}

TEST_F(ProfilesTest, ReaderTakesEveryFormAndRefusesTheWholeFileOnAnyFault) {
  const std::string mode = R"("mode":{"width":1920,"height":1080,"hidpi":false,"hz":60})";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;  // of the 4K monitor; empty = file counts as empty
  };
  // A repeated monitor key is tolerated and the later list wins. The file is refused for a
  // repeated key inside a profile or scene, an integer outside its type, a null automatic flag, a
  // missing name or mode, trailing text, or the wrong outer shape. A profile may also be an array
  // of its fields in order.
  const Case cases[] = {
      {"minimal, unknown keys skipped", R"({")" + k4kKey + R"(":[{"name":"A",)" + mode + R"(,"extra":[1]}]})", {"A"}},
      {"nulls", R"({")" + k4kKey + R"(":[{"name":"A",)" + mode +
                    R"(,"brightness":null,"input":null,"preset":null,"scene":null,"auto":true}]})",
       {"A*"}},
      {"arrays", R"({")" + k4kKey + R"(":[["A",[1920,1080,false,60],50,null,3,true,[true,0.5,"dark"]]]})", {"A*"}},
      {"other monitors kept", R"({"1-2-3":[{"name":"B",)" + mode + R"(}],")" + k4kKey + R"(":[{"name":"A",)" + mode + "}]}",
       {"A"}},
      {"no name", R"({")" + k4kKey + R"(":[{)" + mode + R"(}],"1-2-3":[{"name":"B",)" + mode + "}]}", {}},
      {"no mode", R"({")" + k4kKey + R"(":[{"name":"A"}]})", {}},
      {"auto null", R"({")" + k4kKey + R"(":[{"name":"A",)" + mode + R"(,"auto":null}]})", {}},
      {"brightness past u8", R"({")" + k4kKey + R"(":[{"name":"A",)" + mode + R"(,"brightness":256}]})", {}},
      {"input past u16", R"({")" + k4kKey + R"(":[{"name":"A",)" + mode + R"(,"input":65536}]})", {}},
      {"scene without theme", R"({")" + k4kKey + R"(":[{"name":"A",)" + mode + R"(,"scene":{"night":true,"strength":1}}]})",
       {}},
      {"key twice", R"({")" + k4kKey + R"(":[{"name":"A","name":"B",)" + mode + "}]}", {}},
      {"monitor twice: the later list", R"({")" + k4kKey + R"(":[],")" + k4kKey + R"(":[{"name":"B",)" + mode + "}]}",
       {"B"}},
      {"monitor twice, then a key twice in its list",
       R"({")" + k4kKey + R"(":[],")" + k4kKey + R"(":[{"name":"A","name":"B",)" + mode + "}]}", {}},
      {"another monitor twice, then a key twice in a scene",
       R"({"1-2-3":[],"1-2-3":[],")" + k4kKey + R"(":[{"name":"A",)" + mode +
           R"(,"scene":{"night":true,"strength":1,"theme":"dark","night":false}}]})",
       {}},
      {"text after", R"({")" + k4kKey + R"(":[{"name":"A",)" + mode + "}]} x", {}},
      {"not a list", R"({")" + k4kKey + R"(":{"name":"A",)" + mode + "}}", {}},
      {"not an object", "[]", {}},
  };
  // Each case overwrites the whole file. An empty expectation means the reader refused the file as
  // a whole: in "no name" the other monitor's valid B is dropped with it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::put(file(), c.text);
    EXPECT_EQ(names(profiles::list(kMonitor4k)), c.names);
  }

  // The next write holds only what was written.
  ASSERT_TRUE(profiles::put(kMonitor4k, {profile("C", {1, 2, false, 3})}).has_value());
  EXPECT_EQ(profiles::load_profiles().size(), 1u);
}

// A monitor given twice keeps its later list, but a name given twice inside
// that list makes the file damaged: the next save sets its text aside, so
// neither name is lost without a trace.
TEST_F(ProfilesTest, ARepeatInsideAMonitorGivenTwiceIsKeptAsideAtTheNextSave) {
  // The first monitor key is repeated, and its later list repeats "name". The entry for "1-2-3" is
  // valid on its own.
  const std::string text =
      R"({"4173-40992-0": [], "4173-40992-0": [{"name":"Evil","name":"Work",)"
      R"("mode":{"width":1440,"height":900,"hidpi":true,"hz":60}}], "1-2-3": [{"name":"B",)"
      R"("mode":{"width":1920,"height":1080,"hidpi":false,"hz":60}}]})";
  testing_support::put(file(), text);
  // The repeat refuses the whole file, so even "1-2-3" counts as having no profiles.
  EXPECT_EQ(profiles::list(kBuiltin), profiles::List{});
  EXPECT_TRUE(profiles::load_profiles().empty());

  // Saving copies the refused text unchanged to damaged_path before writing. The new file holds
  // only Home, and B survives only in that copy.
  ASSERT_TRUE(profiles::store_profile(kBuiltin, "Home", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt));
  EXPECT_EQ(testing_support::slurp(store::damaged_path(file())), text);
  EXPECT_EQ(names(profiles::list(kBuiltin)), std::vector<std::string>{"Home"});
  EXPECT_EQ(profiles::load_profiles().size(), 1u);
}

TEST_F(ProfilesTest, WriteFailuresKeepTheOldFile) {
  ASSERT_TRUE(profiles::put(kMonitor4k, {profile("A", {1, 2, false, 3})}).has_value());
  const std::string before = testing_support::slurp(file());
  // fail_next makes the next rename fail with EISDIR, so the temporary text never takes the place
  // of profiles.json.
  platform::disk::fail_next("rename", EISDIR);  // the new text cannot take the file's place
  auto r = profiles::put(kMonitor4k, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "Is a directory (os error 21)");
  EXPECT_EQ(testing_support::slurp(file()), before);

  // Without HOME there is no data folder: a write fails with that text, and a read gives an empty
  // list instead of an error.
  unsetenv("HOME");
  EXPECT_EQ(profiles::put(kMonitor4k, {}).error().fmt(), "no data folder");
  EXPECT_EQ(profiles::list(kMonitor4k), profiles::List{});
}

// Two saves at once on the same monitor both land: each holds the file
// from reading it to renaming the new text over it.
TEST_F(ProfilesTest, ConcurrentSavesLoseNothing) {
  // Eight different names stay under the limit of twelve per monitor, so a final count below eight
  // can only come from a lost update.
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([i] {
      auto r = profiles::store_profile(kMonitor4k, "P" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt,
                                       false, std::nullopt);
      EXPECT_TRUE(r.has_value());
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(profiles::list(kMonitor4k).size(), 8u);
}

// ---- saving ----

TEST_F(ProfilesTest, NamesAndScenes) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused
  };
  // Forty of these make 80 bytes. The limit counts characters, so forty pass and forty-one fail.
  const std::string letter = "\u00E9";  // two bytes
  std::string forty, forty_one;
  for (int i = 0; i < 40; ++i) forty += letter;
  forty_one = forty + letter;
  // Unicode spaces such as U+3000 and U+00A0 and a newline are trimmed at the ends, and an inner
  // space is kept. A control character inside is refused: tab, DEL, and the C1 range up to U+009F.
  // U+00A1, just past that range, is accepted.
  const Case cases[] = {
      {"  Desk  ", "Desk"},       {"\u3000Desk\u00A0\n", "Desk"}, {"a b", "a b"},     {forty, forty.c_str()},
      {forty_one, nullptr},       {"   ", nullptr},               {"", nullptr},       {"De\tsk", nullptr},
      {"De\x7Fsk", nullptr},      {"De\u0085sk", nullptr},        {"De\u009Fsk", nullptr}, {"De\u00A1sk", "De\u00A1sk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = profiles::clean_name(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().fmt(), "profile name: 1-40 characters");
    }
  }

  // With no scene, check_scene returns nothing. Strength is clamped into 0-1, so 1.5 becomes 1.0
  // and -2.0 becomes 0.0. NaN, infinity and any theme other than the three lower-case words are
  // refused.
  EXPECT_EQ(profiles::check_scene(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(profiles::check_scene(Scene{true, 1.5f, "light"}).value(), (Scene{true, 1.0f, "light"}));
  EXPECT_EQ(profiles::check_scene(Scene{true, -2.0f, "system"}).value(), (Scene{true, 0.0f, "system"}));
  for (const Scene& bad : {Scene{true, NAN, "dark"}, Scene{true, INFINITY, "dark"}, Scene{true, 0.5f, "Dark"}}) {
    EXPECT_EQ(profiles::check_scene(bad).error().fmt(), "scene: strength 0-1, theme light/dark/system");
  }
}

TEST_F(ProfilesTest, SaveLimitsReplacementAndTheAutomaticFlag) {
  // store_profile on the 4K monitor, with no preset and no scene.
  auto store = [](const std::string& name, std::optional<uint8_t> b, std::optional<uint16_t> i, bool a = false) {
    return profiles::store_profile(kMonitor4k, name, b, i, std::nullopt, a, std::nullopt);
  };
  // 101 is one over the brightness limit and 256 one over the input limit. Both casts keep the
  // value, each is refused by its own range check, and no file is created.
  for (auto [b, i] : {std::pair<int, int>{101, 0}, {0, 256}}) {
    auto r = store("X", static_cast<uint8_t>(b), static_cast<uint16_t>(i));
    EXPECT_EQ(r.error().fmt(), "brightness 0-100, input 0-255");
  }
  EXPECT_FALSE(fs::exists(file()));

  // The current mode of the 4K monitor: 1920x1080 HiDPI at 60 Hz.
  auto r = store("P0", 100, 255);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->back().mode, (remember::Saved{1920, 1080, true, 60}));
  // With P0 this makes twelve profiles; only P5 is flagged.
  for (int i = 1; i < 12; ++i) ASSERT_TRUE(store("P" + std::to_string(i), std::nullopt, std::nullopt, i == 5));
  EXPECT_EQ(profiles::auto_for(kMonitor4k)->name, "P5");

  // A thirteenth new name is refused before anything is written.
  EXPECT_EQ(store("P12", std::nullopt, std::nullopt).error().fmt(), "at most 12 profiles per monitor");
  // Replacing a name in a full list is allowed; it goes last and takes the flag.
  r = store("P3", 10, std::nullopt, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(names(*r), (std::vector<std::string>{"P0", "P1", "P2", "P4", "P5", "P6", "P7", "P8", "P9", "P10", "P11", "P3*"}));
  EXPECT_EQ(profiles::list(kMonitor4k), *r);

  // Deleting: an unknown name rewrites the same list; the automatic one
  // leaves none; case counts.
  ASSERT_TRUE(profiles::delete_(kMonitor4k, "p3").has_value());
  EXPECT_EQ(profiles::list(kMonitor4k).size(), 12u);
  ASSERT_TRUE(profiles::delete_(kMonitor4k, "P3").has_value());
  EXPECT_EQ(profiles::auto_for(kMonitor4k), std::nullopt);

  // No mode flagged current.
  auto unknown = ds::displays();  // a fixture: the machine keeps no display without a current mode
  // Index 1 of the display list is the 4K monitor; -1 means no current mode, and saving then fails
  // with the message below.
  unknown[1].current = -1;
  ds::set_displays(unknown);
  EXPECT_EQ(store("Q", std::nullopt, std::nullopt).error().fmt(), "current mode unknown");
}

TEST_F(ProfilesTest, SaveReadsThePresetsLowByteAndIsRefusedWhileAChangeIsPending) {
  // The 4K monitor reports code 0x14 as 0x0105, and save keeps only its low byte, 5.
  set_vcp(k4kLocation, 0x14, 0x0105, 11);
  auto saved = on_clock([] { return profiles::save(kMonitor4k, "  Desk ", 40, std::nullopt, true, false, std::nullopt); });
  ASSERT_TRUE(saved.has_value()) << saved.error().fmt();
  EXPECT_EQ(saved->back().name, "Desk");
  EXPECT_EQ(saved->back().preset, 5);
  EXPECT_EQ(saved->back().brightness, 40);
  // A monitor that does not answer: no preset, no error.
  saved = on_clock([] { return profiles::save(kMonitor1080, "Desk", std::nullopt, 3, true, false, std::nullopt); });
  ASSERT_TRUE(saved.has_value()) << saved.error().fmt();
  EXPECT_EQ(saved->back().preset, std::nullopt);

  // Applying preset 5 to a monitor showing 0x0105 writes no preset.
  clear_logs();
  // The stored preset 5 equals the low byte of 0x0105, so apply reads code 0x14 and sends no write
  // to it.
  ASSERT_TRUE(on_clock([] { return profiles::apply_named(kMonitor4k, "Desk"); }).has_value());
  for (const std::string& e : timeline()) EXPECT_EQ(e.find("set 14"), std::string::npos) << e;

  // For both pending kinds, save and save_all are refused, and the unchanged file text shows that
  // nothing was written.
  for (auto kind : {displays::Pending::Kind::Mode, displays::Pending::Kind::Off}) {
    pending(kind);
    const std::string before = testing_support::slurp(file());
    auto r = profiles::save(kMonitor4k, "Other", std::nullopt, std::nullopt, false, false, std::nullopt);
    EXPECT_EQ(r.error().fmt(), "confirm or revert the new mode first");
    EXPECT_EQ(profiles::save_all("Other", false, std::nullopt).error().fmt(), "confirm or revert the new mode first");
    EXPECT_EQ(testing_support::slurp(file()), before);
  }
  // Name and scene are checked first.
  EXPECT_EQ(profiles::save(kMonitor4k, " ", std::nullopt, std::nullopt, false, false, std::nullopt).error().fmt(),
            "profile name: 1-40 characters");
}

// ---- applying ----

TEST_F(ProfilesTest, ApplySwitchesModeThenPresetBrightnessInputAndNightShift) {
  // Preset, brightness, input and scene are all set, so each step after the mode switch runs.
  Profile p = profile("Evening", {2560, 1440, true, 60});
  p.preset = 3;
  p.brightness = 40;
  p.input = 17;
  p.scene = Scene{true, 0.25f, "dark"};
  ASSERT_TRUE(profiles::put(kMonitor4k, {p}).has_value());
  clear_logs();
  clk::Instant start = clk::now();

  // The result is the scene's theme, for the caller to use.
  auto theme = on_clock([] { return profiles::apply_named(kMonitor4k, "Evening"); }, 3s);
  ASSERT_TRUE(theme.has_value()) << theme.error().fmt();
  EXPECT_EQ(*theme, "dark");
  // Combined scale: 40 % is luminance (20 * 100 + 40) / 80 = 25.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"mode 2 6", "2 get 14", "2 set 14 3", "2 set 14 3", "2 get 10",
                                                  "2 set 10 25", "2 set 10 25", "2 get 60", "2 set 60 17",
                                                  "2 set 60 17"}));
  // The monitor is given 600 ms after its preset changed.
  auto transfers = io::transfers();
  // The loop overwrites preset_done on every match, so it ends at the last preset write; next is
  // set only once, at the first brightness write.
  clk::Instant preset_done{}, next{};
  for (const auto& t : transfers) {
    if (t.write && t.bytes.size() > 2 && t.bytes[2] == 0x14 && t.bytes[0] == 0x84) preset_done = t.at;
    if (t.write && t.bytes.size() > 2 && t.bytes[2] == 0x10 && next == clk::Instant{}) next = t.at;
  }
  // At least 600 ms of virtual time must separate them.
  EXPECT_GE(next - preset_done, 600ms);
  EXPECT_GT(preset_done, start);
  EXPECT_EQ(io::monitor_vcp(k4kLocation, 0x60)->value, 17);
  EXPECT_TRUE(sent_to_night_shift("setEnabled: YES"));

  // Everything already as the profile says: the mode and the preset and
  // input are left alone; brightness is always written.
  clear_logs();
  ASSERT_TRUE(on_clock([] { return profiles::apply_named(kMonitor4k, "Evening"); }, 3s).has_value());
  // Codes 14 and 60 are read and, already matching, left alone. Brightness is written again with
  // no read of code 10.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"2 get 14", "2 set 10 25", "2 set 10 25", "2 get 60"}));

  // Names compare with case, so the lower-case name is not found.
  EXPECT_EQ(profiles::apply_named(kMonitor4k, "evening").error().fmt(), "no profile named evening");
}

TEST_F(ProfilesTest, ApplyChoosesTheModeByRateThenFastestLater) {
  // The monitor at index 2 gets five modes: 1920x1080 at 50 Hz, two at 75 Hz, one at 60 Hz built
  // with scale 2, and 1280x720. It starts on index 0.
  ds::edit([](std::vector<ds::Display>& all) {
    all[2].modes = {ds::make_mode(1920, 1080, 1, 50, true, true), ds::make_mode(1920, 1080, 1, 75),
                    ds::make_mode(1920, 1080, 1, 75), ds::make_mode(1920, 1080, 2, 60),
                    ds::make_mode(1280, 720, 1, 60)};
    all[2].current = 0;
  });
  struct Case {
    remember::Saved mode;
    const char* want;  // the switch, or the error
  };
  // Traced: 1920x1080 at 60 Hz without HiDPI has no exact match, so the fastest rate, 75, is
  // taken, and of indices 1 and 2 the later, 2. At 50 Hz the exact index 0 is chosen. With HiDPI
  // only index 3, built with scale 2, fits, so it is used at its 60 Hz. 1280x800 has no mode at
  // any rate, and the error comes before any switch.
  const Case cases[] = {
      {{1920, 1080, false, 60}, "mode 3 2"},
      {{1920, 1080, false, 50}, "mode 3 0"},
      {{1920, 1080, true, 30}, "mode 3 3"},
      {{1280, 800, false, 60}, "mode 1280\u00D7800 is not available on this monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    clear_logs();
    // The profile is passed directly, without going through the file.
    auto r = on_clock([&] { return profiles::apply(kMonitor1080, profile("X", c.mode), true); });
    if (r) {
      EXPECT_EQ(timeline(), std::vector<std::string>{c.want});
    } else {
      EXPECT_EQ(r.error().fmt(), c.want);
      EXPECT_EQ(timeline(), std::vector<std::string>{});
    }
  }
}

TEST_F(ProfilesTest, AFailedPresetIsTheResultAfterTheBrightnessWasSet) {
  // From here on, every transfer to the 1080 monitor fails with an I/O error code.
  ASSERT_TRUE(io::set_monitor_behaviour(k1080Location, "io_error", 0xE00002C0));
  Profile p = profile("Dim", {1920, 1080, false, 60});
  p.preset = 5;
  p.brightness = 50;
  auto r = on_clock([&] { return profiles::apply(kMonitor1080, p, true); });
  // The preset's I/O failure becomes the result, yet brightness 50 had already been applied, as
  // the dim value below shows.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_io());
  EXPECT_FLOAT_EQ(bright::dim_of(kMonitor1080), 0.5f);  // software dim: the monitor never answered
}

TEST_F(ProfilesTest, ANightShiftFailureIsPrintedOnly) {
  Profile p = profile("Eve", {1920, 1080, false, 60});
  p.scene = Scene{true, 0.5f, "light"};
  ASSERT_TRUE(profiles::put(kMonitor1080, {p}).has_value());
  // Night Shift is made unavailable. The failure goes to stderr with the profile's name, and the
  // apply still returns the theme.
  cb::set_status_refused(true);
  testing::internal::CaptureStderr();
  auto theme = on_clock([] { return profiles::apply_named(kMonitor1080, "Eve"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "profile Eve: warm light not set: not available on this macOS: Night Shift\n");
  ASSERT_TRUE(theme.has_value());
  EXPECT_EQ(*theme, "light");
}

// ---- the automatic flag ----

TEST_F(ProfilesTest, ProfileAutoFlagsExactlyOneOrNone) {
  // The modes are left empty because only the flags are under test.
  ASSERT_TRUE(profiles::put(kMonitor4k, {profile("A", {}), profile("B", {}), profile("C", {})}).has_value());
  struct Case {
    const char* name;
    bool on;
    std::vector<std::string> want;
  };
  // Turning one profile on clears the others. An unknown name with on leaves none flagged.
  const Case cases[] = {
      {"B", true, {"A", "B*", "C"}},
      {"C", true, {"A", "B", "C*"}},
      {"c", true, {"A", "B", "C"}},   // byte for byte
      {"A", true, {"A*", "B", "C"}},
      {"B", false, {"A", "B", "C"}},  // off clears every flag, whatever the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.on ? " on" : " off"));
    // The returned list is compared with the stored one, read fresh.
    auto r = commands::profile_auto(kMonitor4k, c.name, c.on);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(names(*r), c.want);
    EXPECT_EQ(names(profiles::list(kMonitor4k)), c.want);
  }
  // A monitor without profiles: an empty list, stored without a key.
  auto none = commands::profile_auto(kMonitor1080, "A", true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Only the 4K monitor's key remains, so no empty entry was stored for the 1080 monitor.
  EXPECT_EQ(profiles::load_profiles().size(), 1u);
}

// ---- across monitors ----

TEST_F(ProfilesTest, Summaries) {
  // summarize(count, failures) returns the count when there are no failures, unless the count is
  // zero. With failures it reports "done on N;" followed by each failure, joined with "; ", even
  // when N is zero.
  EXPECT_EQ(profiles::summarize(2, {}), 2u);
  EXPECT_EQ(profiles::summarize(0, {}).error().fmt(), "no monitor has this profile");
  EXPECT_EQ(profiles::summarize(1, {"A: x", "B: y"}).error().fmt(), "done on 1; A: x; B: y");
  EXPECT_EQ(profiles::summarize(0, {"warm light: z"}).error().fmt(), "done on 0; warm light: z");
}

TEST_F(ProfilesTest, ApplyAllTakesTheFirstSceneAndNeverSwitchesInputs) {
  // Both monitors have the same name with different scenes, and only the 4K profile sets an input.
  Profile on4k = profile("Desk", {2560, 1440, true, 60});
  on4k.input = 3;
  on4k.scene = Scene{true, 0.75f, "dark"};
  Profile on1080 = profile("Desk", {1680, 1050, false, 60});
  on1080.scene = Scene{false, 0.5f, "light"};
  ASSERT_TRUE(profiles::put(kMonitor4k, {on4k}).has_value());
  ASSERT_TRUE(profiles::put(kMonitor1080, {on1080}).has_value());

  // The result holds the number of monitors applied and the theme of the first monitor's scene.
  auto r = on_clock([] { return profiles::apply_all("Desk"); });
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->n, 2u);
  EXPECT_EQ(r->theme, "dark");
  // Only mode switches appear: input 3 is never written.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"mode 2 6", "mode 3 2"}));
  // The strength 0.75 comes from the 4K scene, and the 1080 scene is ignored.
  EXPECT_TRUE(sent_to_night_shift("setStrength:commit: 0.75 YES"));
  EXPECT_TRUE(sent_to_night_shift("setEnabled: YES"));

  EXPECT_EQ(on_clock([] { return profiles::apply_all("desk"); }).error().fmt(), "no monitor has this profile");

  // One monitor fails, and so does Night Shift: the first monitor's scene
  // was still the one taken.
  on4k.mode = {1280, 800, false, 60};
  ASSERT_TRUE(profiles::put(kMonitor4k, {on4k}).has_value());
  cb::set_status_refused(true);
  r = on_clock([] { return profiles::apply_all("Desk"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(),
            "done on 1; Orrin U27: mode 1280\u00D7800 is not available on this monitor; "
            "warm light: not available on this macOS: Night Shift");
}

TEST_F(ProfilesTest, SaveAllStoresEveryRealDisplay) {
  // " Home " is trimmed, strength 3.0 is clamped to 1.0, and all three displays are saved with the
  // flag set.
  auto n = on_clock([] { return profiles::save_all(" Home ", true, Scene{false, 3.0f, "system"}); }, 3s);
  ASSERT_TRUE(n.has_value()) << n.error().fmt();
  EXPECT_EQ(*n, 3u);
  auto builtin = profiles::list(kBuiltin);
  ASSERT_EQ(builtin.size(), 1u);
  Profile want = profile("Home", {1512, 982, true, 120});
  want.auto_ = true;
  want.scene = Scene{false, 1.0f, "system"};
  EXPECT_EQ(builtin[0], want);  // no DDC: no brightness, no preset
  Profile on4k = profiles::list(kMonitor4k).at(0);
  EXPECT_EQ(on4k.brightness, 60);  // luminance 50 on the combined scale
  EXPECT_EQ(on4k.preset, 6);
  // save_all never stores an input.
  EXPECT_EQ(on4k.input, std::nullopt);
  EXPECT_EQ(profiles::list(kMonitor1080).at(0).preset, std::nullopt);

  EXPECT_EQ(profiles::save_all("", false, std::nullopt).error().fmt(), "profile name: 1-40 characters");
  EXPECT_EQ(profiles::save_all("X", false, Scene{false, 0, "blue"}).error().fmt(),
            "scene: strength 0-1, theme light/dark/system");

  // A monitor whose mode is unknown fails; the others are saved.
  // (a fixture: the machine keeps no display without a current mode)
  auto unknown = ds::displays();
  // The 1080 monitor loses its current mode. The other two are saved, and the error carries their
  // count.
  unknown[2].current = -1;
  ds::set_displays(unknown);
  n = on_clock([] { return profiles::save_all("Late", false, std::nullopt); }, 3s);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().fmt(), "done on 2; Orrin F24: current mode unknown");

  // A display that mirrors another gets no profile, nor a colour copy.
  ds::edit([](std::vector<ds::Display>& all) { all[2].mirror_of = kMonitor4k; });
  n = on_clock([] { return profiles::save_all("Mirror", false, std::nullopt); }, 3s);
  ASSERT_TRUE(n.has_value()) << n.error().fmt();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(names(profiles::list(kMonitor1080)), (std::vector<std::string>{"Home*"}));
  // Even when it answers, a mirroring display is no target for copy_colour, which leaves none.
  ASSERT_TRUE(io::set_monitor_behaviour(k1080Location, "answers"));
  EXPECT_EQ(on_clock([] { return profiles::copy_colour(kMonitor4k); }, 3s).error().fmt(), "no monitor has this profile");
}

TEST_F(ProfilesTest, CopyColourRescalesGainsToEachTarget) {
  ASSERT_TRUE(io::set_monitor_behaviour(k1080Location, "answers"));
  // The source preset 0x0207 has the low byte 7, which is what the target receives.
  set_vcp(k4kLocation, 0x14, 0x0207, 11);
  // Against the target's maximums: 120 of 100 is more than full and becomes the target's full 100.
  // 70 with no maximum becomes the target's full 50. 80 of 100 on a scale of 255 gives 80 * 255 /
  // 100 = 204.
  set_vcp(k4kLocation, 0x16, 120, 100);  // above its maximum
  set_vcp(k4kLocation, 0x18, 70, 0);     // no maximum
  set_vcp(k4kLocation, 0x1A, 80, 100);
  set_vcp(k1080Location, 0x16, 0, 100);
  set_vcp(k1080Location, 0x18, 0, 50);
  set_vcp(k1080Location, 0x1A, 0, 255);
  clear_logs();

  auto n = on_clock([] { return profiles::copy_colour(kMonitor4k); }, 5s);
  ASSERT_TRUE(n.has_value()) << n.error().fmt();
  EXPECT_EQ(*n, 1u);
  // The source is read once per code, the preset goes first, and each target gain is read before
  // it is written.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"2 get 14", "2 get 16", "2 get 18", "2 get 1A", "3 set 14 7",
                                                  "3 set 14 7", "3 get 16", "3 set 16 100", "3 set 16 100",
                                                  "3 get 18", "3 set 18 50", "3 set 18 50", "3 get 1A",
                                                  "3 set 1A 204", "3 set 1A 204"}));
  // One pause of 1.5 s between the preset and the first gain.
  clk::Instant preset{}, gain{};
  // Keeps the last preset write to the target and the first gain write after it.
  for (const auto& t : io::transfers()) {
    if (!t.write || t.location != k1080Location) continue;
    if (t.bytes[2] == 0x14) preset = t.at;
    if (t.bytes[2] == 0x16 && gain == clk::Instant{}) gain = t.at;
  }
  EXPECT_GE(gain - preset, 1500ms);
  EXPECT_EQ(io::monitor_vcp(k1080Location, 0x1A)->value, 204);

  // The source's gains unreadable: the preset still goes, without a pause.
  for (uint8_t code : {0x16, 0x18, 0x1A}) set_vcp(k4kLocation, code, 0, 100, false);
  clear_logs();
  const clk::Instant start = clk::now();
  n = on_clock([] { return profiles::copy_colour(kMonitor4k); }, 5s);
  ASSERT_TRUE(n.has_value());
  EXPECT_LT(io::transfers().back().at - start, 1s);

  // No target answers: the same words as an absent profile; a source
  // without a preset: its own.
  ASSERT_TRUE(io::set_monitor_behaviour(k1080Location, "io_error", 0xE00002C0));
  n = on_clock([] { return profiles::copy_colour(kMonitor1080); }, 5s);
  EXPECT_EQ(n.error().fmt(), "the monitor does not report its colour mode");
  n = on_clock([] { return profiles::copy_colour(kMonitor4k); }, 5s);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().fmt().rfind("done on 0; Orrin F24: ", 0), 0u) << n.error().fmt();
  ASSERT_TRUE(io::set_monitor_behaviour(k1080Location, "answers"));
  // Removing the last display leaves the 4K monitor with no target.
  ds::edit([](std::vector<ds::Display>& all) { all.pop_back(); });
  n = on_clock([] { return profiles::copy_colour(kMonitor4k); }, 5s);
  EXPECT_EQ(n.error().fmt(), "no monitor has this profile");
}

// ---- through the running program ----

TEST(ProfileCommandsTest, ThroughTheRunningProgram) {
  // The program runs against the simulated machine. call sends one command with JSON arguments and
  // returns the reply as compact JSON.
  testing_support::SimEnv env;
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  auto call = [&](const char* command, Json args) { return json::dump(app.call(command, std::move(args)).json()); };
  const std::string desk =
      R"({"name":"Desk","mode":{"width":1920,"height":1080,"hidpi":false,"hz":60},"brightness":null,"input":null,)"
      R"("preset":null,"auto":false,"scene":{"night":false,"strength":0.5,"theme":"dark"}})";

  // Each reply wraps its result in "ok" or "err".
  EXPECT_EQ(call("profiles_list", Json{{"display", kMonitor1080}}), R"({"ok":[]})");
  // The name is trimmed, and the reply is the monitor's whole list in the file's form.
  EXPECT_EQ(call("profile_save", Json{{"display", kMonitor1080}, {"name", " Desk"}, {"colour", false}, {"auto", false},
                                      {"scene", Json{{"night", false}, {"strength", 0.5}, {"theme", "dark"}}}}),
            R"({"ok":[)" + desk + "]}");
  EXPECT_EQ(call("profile_save", Json{{"display", kMonitor1080}, {"name", "X"}, {"brightness", 150}, {"colour", false},
                                      {"auto", false}}),
            R"({"err":"brightness 0-100, input 0-255"})");
  // Argument errors name the argument and the command: a missing field, an array without all three
  // fields, or the wrong type.
  EXPECT_EQ(call("profile_save", Json{{"display", kMonitor1080}, {"name", "X"}, {"colour", false}, {"auto", false},
                                      {"scene", Json{{"night", false}}}}),
            R"({"err":"invalid args `scene` for command `profile_save`: missing field `strength`"})");
  EXPECT_EQ(call("profile_save_all", Json{{"name", "X"}, {"auto", false}, {"scene", Json::array({true, 0.5})}}),
            R"({"err":"invalid args `scene` for command `profile_save_all`: invalid length 2, expected struct Scene with 3 elements"})");
  EXPECT_EQ(call("profile_save_all", Json{{"name", "X"}, {"auto", false}, {"scene", "dark"}}),
            R"x({"err":"invalid args `scene` for command `profile_save_all`: invalid type: string \"dark\", expected struct Scene"})x");
  EXPECT_EQ(call("profile_auto", Json{{"display", kMonitor1080}, {"name", "Desk"}, {"on", true}}),
            R"({"ok":[)" + std::string(desk).replace(desk.find(R"("auto":false)"), 12, R"("auto":true)") + "]}");
  // A single apply returns the theme, and apply_all returns the count with the theme.
  EXPECT_EQ(call("profile_apply", Json{{"display", kMonitor1080}, {"name", "Desk"}}), R"({"ok":"dark"})");
  EXPECT_EQ(call("profile_apply_all", Json{{"name", "Desk"}}), R"({"ok":{"n":1,"theme":"dark"}})");
  EXPECT_EQ(call("profile_apply", Json{{"display", kMonitor1080}, {"name", "desk"}}), R"({"err":"no profile named desk"})");
  // The reply is the remaining list.
  EXPECT_EQ(call("profile_delete", Json{{"display", kMonitor1080}, {"name", "Desk"}}), R"({"ok":[]})");
  EXPECT_EQ(call("profile_apply_all", Json{{"name", "Desk"}}), R"({"err":"no monitor has this profile"})");
  // The silent 1080 monitor cannot report a preset to copy.
  EXPECT_EQ(call("colour_copy", Json{{"display", kMonitor1080}}), R"({"err":"the monitor does not report its colour mode"})");
}

}  // namespace
