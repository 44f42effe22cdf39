// The media-key tap: decoding keys into worker requests, targets, the tap's lifecycle and first grant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/wait.h>

#include "keys.h"
#include "platform/base/clock.h"
#include "platform/mac/accessibility.h"
#include "platform/mac/accessibility_testing.h"
#include "platform/mac/core_foundation.h"
#include "platform/mac/event_tap.h"
#include "platform/mac/event_tap_testing.h"
#include "platform/sim/programs.h"
#include "keys_tap.h"
#include "keys_worker.h"
#include "prefs.h"
#include "support/main_loop.h"
#include "platform/sim/sim.h"
#include "support/sim_env.h"
#include "tray.h"

namespace {

using namespace std::chrono_literals;
namespace clk = platform::clock;
namespace tap = platform::event_tap;
namespace access = platform::accessibility;
using keys::Action;
using testing::ElementsAre;

// The pointer in the middle of each display of the default machine.
constexpr std::pair<double, double> kOnBuiltin{756, 491};  // 1: built-in panel
constexpr std::pair<double, double> kOn4k{2472, 540};      // 2: 4K monitor, DDC
constexpr std::pair<double, double> kOn1080{4392, 540};    // 3: 1080p monitor, no DDC
// Left of and above every display, so display_at finds no display here; the table uses it for a
// brightness key that should go to the system and a volume key that still gets a display.
constexpr std::pair<double, double> kOffScreen{-50, -50};

// Field-by-field equality for Action, in the order kind, arg, fine, delta, display, so the table
// below can list the expected actions as plain brace lists in that same order.
bool same(const Action& a, const Action& b) {
  return a.kind == b.kind && a.arg == b.arg && a.fine == b.fine && a.delta == b.delta && a.display == b.display;
}

class KeyDecodingTest : public testing_support::SimTest {};

TEST_F(KeyDecodingTest, KeyModifiersAndSettingsToWorkerRequests) {
  // Action kinds as raw numbers: every brightness row expects kind 0 and every volume row kind 2.
  constexpr uint8_t kStep = 0, kVolume = 2;
  // One key event with its settings and the expected decision; the defaulted settings come before
  // remove, so each row spells out all four settings positionally to reach remove, actions and, on
  // one row, show_main.
  struct Case {
    const char* what;
    uint16_t code;
    bool down, option, shift;
    std::pair<double, double> at;
    bool brightness = true, all_displays = false, volume = true, adjustable = true;
    bool remove;
    std::vector<Action> actions;
    bool show_main = false;
  };
  // Read the action rows by field order: a brightness step carries its fine flag in arg (1 on the
  // option+shift row), while volume carries it in fine and uses arg 1 for the mute key; delta is
  // +1 for codes 0 and 2, -1 for 1 and 3, 0 for code 7.
  const Case cases[] = {
      {"brightness up on the 4K monitor", 2, true, false, false, kOn4k, true, false, true, true, true,
       {{kStep, 0, 0, 1, 2}}},
      {"brightness down on the 1080p monitor", 3, true, false, false, kOn1080, true, false, true, true, true,
       {{kStep, 0, 0, -1, 3}}},
      {"brightness on the built-in panel: the system's", 2, true, false, false, kOnBuiltin, true, false, true, true,
       false, {}},
      {"brightness off every display", 2, true, false, false, kOffScreen, true, false, true, true, false, {}},
      {"key up of a taken key is removed too", 2, false, false, false, kOn4k, true, false, true, true, true, {}},
      {"all displays: every target in order", 2, true, false, false, kOn4k, true, true, true, true, true,
       {{kStep, 0, 0, 1, 2}, {kStep, 0, 0, 1, 3}}},
      {"all displays from the built-in panel: nothing", 3, true, false, false, kOnBuiltin, true, true, true, true,
       false, {}},
      {"brightness keys not taken over", 2, true, false, false, kOn4k, false, false, true, true, false, {}},
      {"option + brightness opens the main window", 2, true, true, false, kOn4k, true, false, true, true, true, {},
       true},
      {"option + shift + brightness: a fine step", 3, true, true, true, kOn4k, true, false, true, true, true,
       {{kStep, 1, 0, -1, 2}}},
      {"shift alone is an ordinary step", 2, true, false, true, kOn4k, true, false, true, true, true,
       {{kStep, 0, 0, 1, 2}}},
      {"volume up on the pointer's display", 0, true, false, false, kOn4k, true, false, true, true, true,
       {{kVolume, 0, 0, 1, 2}}},
      {"volume down off screen: the main display", 1, true, false, false, kOffScreen, true, false, true, true, true,
       {{kVolume, 0, 0, -1, 1}}},
      {"option + shift + volume: fine", 0, true, true, true, kOnBuiltin, true, false, true, true, true,
       {{kVolume, 0, 1, 1, 1}}},
      {"option + volume: the system's", 0, true, true, false, kOnBuiltin, true, false, true, true, false, {}},
      {"mute toggles", 7, true, false, false, kOnBuiltin, true, false, true, true, true, {{kVolume, 1, 0, 0, 1}}},
      {"volume keys not taken over", 7, true, false, false, kOnBuiltin, true, false, false, true, false, {}},
      {"no settable volume: the system's", 1, true, false, false, kOnBuiltin, true, false, true, false, false, {}},
      {"volume key up removed", 1, false, false, false, kOnBuiltin, true, false, true, true, true, {}},
  };
  for (const Case& c : cases) {
    keys::Settings s;
    s.brightness = c.brightness;
    s.all_displays = c.all_displays;
    s.volume = c.volume;
    const keys::KeyEvent e{c.code, c.down, c.option, c.shift, c.at.first, c.at.second};
    // Volume keys are decided with no targets, so only brightness codes go through
    // target_displays; with all_displays on, the 4K row expects steps for display 2 and then
    // display 3.
    const bool volume_key = c.code == 0 || c.code == 1 || c.code == 7;
    const auto targets = volume_key ? std::vector<uint32_t>{} : keys::target_displays(s.all_displays, e.x, e.y);
    // The off-screen volume-down row, where display_at finds nothing, expects display 1, the value
    // of this final argument.
    const keys::Decision d = keys::decide(e, s, targets, c.adjustable, keys::display_at(e.x, e.y), 1);
    EXPECT_EQ(d.remove, c.remove) << c.what;
    EXPECT_EQ(d.show_main, c.show_main) << c.what;
    ASSERT_EQ(d.actions.size(), c.actions.size()) << c.what;
    for (size_t i = 0; i < c.actions.size(); ++i) EXPECT_TRUE(same(d.actions[i], c.actions[i])) << c.what << " #" << i;
  }
}

// In the accepted rows, data1 holds the key code from bit 16 up and 0x0A in the byte below it for
// a press, while 0x0B or 0x00 there reads as a release; the rows with subtype 7 or another code
// are refused.
TEST(KeyDecodingDataTest, OnlyTheMediaKeysOfAuxiliaryButtonsAreHandled) {
  struct Case {
    int16_t subtype;
    int64_t data1;
    std::optional<uint16_t> code;
    bool down;
  };
  const Case cases[] = {
      {8, 0x00020A00, 2, true},   {8, 0x00020B00, 2, false}, {8, 0x00030A00, 3, true},
      {8, 0x00000A00, 0, true},   {8, 0x00070A00, 7, true},  {8, 0x00070000, 7, false},
      {8, 0x00040A00, {}, false},  // another key
      {8, 0x00100A00, {}, false},  // play/pause (16)
      {8, 0x00080A00, {}, false},  // bit 19 set
      {8, 0x80020A00, {}, false},  // bit 31 set
      {7, 0x00020A00, {}, false},  // another subtype
  };
  for (const Case& c : cases) {
    auto k = keys::handled_key(c.subtype, c.data1);
    // Presence is compared first, so a refused row that should have matched (or the reverse) fails
    // here, and the code and direction are checked only when both sides have a key.
    EXPECT_EQ(k.has_value(), c.code.has_value()) << std::hex << c.data1;
    if (k && c.code) {
      EXPECT_EQ(k->code, *c.code);
      EXPECT_EQ(k->down, c.down);
    }
  }
}

// On the default simulated machine the built-in panel spans x 0 to 1512 and y 0 to 982, so
// kOnBuiltin (756, 491) is its centre; a display owns its left and top edges but not its far ones.
TEST(KeyTargetTest, TheSystemsOwnDisplaysAreNoTargets) {
  testing_support::SimEnv env;
  EXPECT_FALSE(keys::is_target(1));  // built-in
  EXPECT_TRUE(keys::is_target(2));
  EXPECT_TRUE(keys::is_target(3));
  EXPECT_EQ(keys::display_at(1512, 0), 2u);  // left edge belongs to the display
  EXPECT_EQ(keys::display_at(1511.5, 0), 1u);
  EXPECT_EQ(keys::display_at(0, 982), std::nullopt);  // bottom edge does not
}

// The watchdog and the tap on the virtual clock.
class TapLifecycleTest : public testing_support::SimTest {
 protected:
  void SetUp() override { clk::use_virtual(); }
  // Counts every attempt to create a tap, failed ones included, from the recorded platform calls.
  static int creates() {
    int n = 0;
    for (const auto& c : tap::calls()) n += c.starts_with("CGEventTapCreate");
    return n;
  }
  // Presses a key the program leaves to the system and one it takes.
  static std::vector<bool> taken_after_presses() {
    // The delivery log keeps earlier events, so only entries after this index belong to the two
    // presses below.
    const size_t before = tap::deliveries().size();
    // The built-in panel's press is always left to the system; the 1080p press is removed only
    // while the tap runs, so the result reads (false, true) exactly when keys are taken.
    tap::press(tap::kBrightnessUp, true, 0, {kOnBuiltin.first, kOnBuiltin.second});
    tap::press(tap::kBrightnessUp, true, 0, {kOn1080.first, kOn1080.second});
    clk::settle();
    std::vector<bool> out;
    const auto all = tap::deliveries();
    for (size_t i = before; i < all.size(); ++i) out.push_back(all[i].removed);
    return out;
  }
};

TEST_F(TapLifecycleTest, WaitsForAccessThenRunsAndComesBackAfterRevokeAndGrant) {
  // watch starts the watchdog on the virtual clock; only clock advances let it look for the grant
  // again.
  keys::watch();
  clk::advance(10s);
  EXPECT_FALSE(keys::TAP_RUNNING);
  EXPECT_EQ(creates(), 0);  // nothing is tried without the permission
  EXPECT_THAT(taken_after_presses(), ElementsAre(false, false));

  access::set_trusted(true);
  clk::advance(3s);
  EXPECT_TRUE(keys::TAP_RUNNING);
  EXPECT_EQ(tap::enabled_taps(), 1);
  EXPECT_THAT(taken_after_presses(), ElementsAre(false, true));
  EXPECT_THAT(tap::calls(),
              testing::IsSupersetOf(std::vector<std::string>{"CGEventTapCreate(1, 0, 0, 16384)", "CGEventTapEnable(true)"}));

  // The system disables the tap; the next callback switches it back on.
  tap::disable_all(true);
  // A tap disabled by the system, with either argument, is enabled again by its next callback, so
  // one enabled tap remains each time.
  clk::settle();
  EXPECT_EQ(tap::enabled_taps(), 1);
  tap::disable_all(false);
  clk::settle();
  EXPECT_EQ(tap::enabled_taps(), 1);
  EXPECT_THAT(taken_after_presses(), ElementsAre(false, true));

  // Revoked: the tap ends and is released; keys go to the system.
  access::set_trusted(false);
  // Both flags drop, and live_taps reaching 0 shows the tap was released, not merely disabled.
  clk::settle();
  EXPECT_FALSE(keys::TAP_RUNNING);
  EXPECT_FALSE(keys::TAP_STARTED);
  EXPECT_EQ(tap::live_taps(), 0);
  EXPECT_THAT(taken_after_presses(), ElementsAre(false, false));

  // Granted again: running within 3 s.
  access::set_trusted(true);
  clk::advance(3s);
  EXPECT_TRUE(keys::TAP_RUNNING);
  EXPECT_EQ(tap::live_taps(), 1);
  EXPECT_THAT(taken_after_presses(), ElementsAre(false, true));
}

// Revoked on the Mac by another process (the grant is the machine's, not
// this process's): the next key finds the tap invalidated, goes to the
// system, and the tap is released.
TEST_F(TapLifecycleTest, AGrantRevokedByAnotherProcessEndsTheTap) {
  keys::watch();
  access::set_trusted(true);
  clk::advance(3s);
  ASSERT_TRUE(keys::TAP_RUNNING);
  EXPECT_THAT(taken_after_presses(), ElementsAre(false, true));

  // A forked child writes the revoked grant into the machine section and exits 0 on success, so
  // this process learns of it only through shared machine state, not through set_trusted.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(platform::set_machine_section("accessibility", {{"trusted", false}}) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The presses right after the revoke already go to the system, before the next 3 s of the
  // watchdog ends the tap.
  EXPECT_THAT(taken_after_presses(), ElementsAre(false, false));
  clk::advance(3s);
  EXPECT_FALSE(keys::TAP_RUNNING);
  EXPECT_EQ(tap::live_taps(), 0);
}

TEST_F(TapLifecycleTest, FailedCreationLeaksNothingAndIsRetried) {
  access::set_trusted(true);
  const long objects = platform::cf::live_objects();
  // Each injected failure hits one call: the first attempt fails at creation, the second makes a
  // tap whose run-loop source fails, and the third succeeds, which is why creates() reaches 3.
  tap::fail("CGEventTapCreate");
  tap::fail("CFMachPortCreateRunLoopSource");
  keys::watch();
  clk::settle();  // the tap itself cannot be made
  EXPECT_FALSE(keys::TAP_RUNNING);
  EXPECT_FALSE(keys::TAP_STARTED);

  clk::advance(3s);  // a tap without a run-loop source
  EXPECT_FALSE(keys::TAP_RUNNING);
  EXPECT_EQ(tap::live_taps(), 0);  // invalidated and released
  // An equal count of live Core Foundation objects before and after shows the two failed attempts
  // released everything they made.
  EXPECT_EQ(platform::cf::live_objects(), objects);
  EXPECT_THAT(tap::calls(), testing::Contains("CFMachPortInvalidate"));

  clk::advance(3s);
  EXPECT_TRUE(keys::TAP_RUNNING);
  EXPECT_EQ(tap::live_taps(), 1);
  EXPECT_EQ(creates(), 3);
}

TEST_F(TapLifecycleTest, IdleWatchdogSleepsWhileTheTapRuns) {
  access::set_trusted(true);
  keys::watch();
  clk::settle();
  ASSERT_TRUE(keys::TAP_RUNNING);
  // A minute holds twenty 3 s intervals, yet a single create in total shows the watchdog stops
  // retrying once a tap is up.
  clk::advance(60s);
  EXPECT_EQ(creates(), 1);  // no polling while a tap lives
}

class FirstGrantTest : public testing_support::SimTest {
 protected:
  void SetUp() override {
    clk::use_virtual();
    // The tray is initialised on the test's main loop so the autostart event has an app to go
    // through and is recorded in sent().
    ASSERT_TRUE(tray::init(loop_.app()));
  }
  int autostart_events() {
    int n = 0;
    for (const auto& e : loop_.app().sent()) n += e.event == "autostart-on";
    return n;
  }
  testing_support::MainLoop loop_;
};

TEST_F(FirstGrantTest, LaunchAtLoginIsSwitchedOnOnceWhenKeysFirstWork) {
  access::set_trusted(true);
  keys::watch();
  clk::settle();
  ASSERT_TRUE(keys::TAP_RUNNING);
  // The first working tap turns launch at login on and records that it was asked; that record is
  // what keeps a later tap from offering it again.
  EXPECT_TRUE(prefs::get().autostart);
  EXPECT_TRUE(prefs::get().autostart_asked);
  EXPECT_EQ(autostart_events(), 1);

  // A later tap (after revoke and grant) does not offer it again.
  access::set_trusted(false);
  clk::settle();
  access::set_trusted(true);
  clk::advance(3s);
  ASSERT_TRUE(keys::TAP_RUNNING);
  EXPECT_EQ(autostart_events(), 1);
}

TEST_F(FirstGrantTest, NoEventWhenThePreferencesCannotBeSaved) {
  std::filesystem::create_directories(env_.home() / "Library");
  // A plain file where Library/Application Support must be a folder makes saving the preferences
  // fail.
  std::ofstream(env_.home() / "Library/Application Support") << "not a folder";
  access::set_trusted(true);
  keys::watch();
  clk::settle();
  ASSERT_TRUE(keys::TAP_RUNNING);  // keys work all the same
  // With the save failed, nothing is marked as asked and no event is sent, while the tap runs all
  // the same.
  EXPECT_FALSE(prefs::get().autostart_asked);
  EXPECT_FALSE(prefs::get().autostart);
  EXPECT_EQ(autostart_events(), 0);
}

TEST(RequestAccessTest, PromptsThenOpensThePaneAndWaitsForOpen) {
  testing_support::SimEnv env;
  clk::use_virtual();
  // Without trust, request_access prompts once and runs open on the Accessibility pane's address.
  keys::request_access();
  clk::settle();
  EXPECT_EQ(access::prompts(), 1);
  EXPECT_THAT(platform::programs::runs("open"),
              ElementsAre(ElementsAre("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility")));
  EXPECT_TRUE(platform::programs::accessibility_pane_open());
  // waitpid(-1, ..., WNOHANG) returns -1 only when this process has no children at all, so the
  // open process has already been waited for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap

  // Trusted: no prompt, nothing opened.
  access::set_trusted(true);
  keys::request_access();
  clk::settle();
  // The prompt count and the single recorded open stay as before, so a trusted process gets
  // neither a prompt nor a pane.
  EXPECT_EQ(access::prompts(), 1);
  EXPECT_EQ(platform::programs::runs("open").size(), 1u);
  EXPECT_TRUE(keys::trusted());
}

}  // namespace
