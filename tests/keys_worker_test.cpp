// The brightness and volume worker: key grids, easing passes, re-reading levels, events, "bright_set".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json.h"
#include "keys.h"
#include "platform/base/clock.h"
#include "platform/mac/core_audio.h"
#include "platform/mac/core_audio_testing.h"
#include "platform/mac/iokit_av.h"
#include "platform/mac/iokit_av_testing.h"
#include "platform/sim/sim.h"
#include "keys_worker.h"
#include "prefs.h"
#include "lib.h"
#include "support/event_stream.h"
#include "support/exe.h"
#include "tray.h"
#include "support/sim_env.h"

namespace {

namespace clk = platform::clock;
namespace io = platform::iokit_av;
namespace ca = platform::core_audio;
using json::Json;
using namespace std::chrono_literals;

constexpr uint32_t kMonitor4k = 2;  // answers DDC, luminance maximum 100
const std::string k4kLocation = "IOService:/sim/dcpext@1/dp0/display0";

// A slider-style request for the 4K monitor: BrightnessSet with the percent in arg.
keys::Action set_to(uint8_t percent) {
  return {.kind = static_cast<uint8_t>(keys::ActionKind::BrightnessSet), .arg = percent, .display = kMonitor4k};
}
// One brightness-up key press on the 4K monitor: a BrightnessStep of +1.
keys::Action key_up() {
  return {.kind = static_cast<uint8_t>(keys::ActionKind::BrightnessStep), .delta = 1, .display = kMonitor4k};
}

TEST(KeysStepTest, BrightnessGrid) {
  std::vector<int32_t> up;
  // From 0, the up steps walk sixteen equal steps of 6.25 rounded to whole percent (6.25 to 6,
  // 12.5 to 13), then hold at 100 on the seventeenth.
  for (int32_t level = 0, i = 0; i < 17; ++i) up.push_back(level = keys::brightness_step(level, false, 1, false));
  EXPECT_EQ(up, (std::vector<int32_t>{6, 13, 19, 25, 31, 38, 44, 50, 56, 63, 69, 75, 81, 88, 94, 100, 100}));

  struct Case {
    int32_t base;
    bool fine;
    int32_t delta;
    bool software;
    int32_t want;
  };
  // 60 lies between grid points 56.25 and 62.5, so up gives 63 and down 56; with software set, no
  // step ends below 20, so 25 down gives 20 instead of 19 and 10 is raised to 20.
  const std::vector<Case> cases = {
      {60, false, 1, false, 63}, {60, false, -1, false, 56},  // off the grid: nearest grid point
      {50, true, 1, false, 52},  {50, true, -1, false, 48},   // fine steps
      {31, false, -1, true, 25}, {25, false, -1, true, 20},  {20, false, -1, true, 20},  // software floor
      {0, false, -1, false, 0},  {3, false, -1, false, 0},   {100, false, 1, false, 100},
      {10, false, -1, true, 20},  // below the floor already: lifted to it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys::brightness_step(c.base, c.fine, c.delta, c.software), c.want)
        << c.base << (c.fine ? " fine " : " ") << c.delta << (c.software ? " software" : "");
  }
}

TEST(KeysStepTest, VolumeGridAndEasing) {
  struct Case {
    uint8_t current;
    bool fine;
    int32_t delta;
    keys::VolumeStep want;
  };
  // Each VolumeStep pairs the new level with the mute state: stepping down to 0 mutes and stepping
  // up from 0 to 6 unmutes; fine points lie 1.5625 apart, so 2 up gives 3.125, rounded to 3.
  const std::vector<Case> cases = {
      {6, false, -1, {0, true}},  {0, false, 1, {6, false}},   {0, false, -1, {0, true}},
      {50, false, 1, {56, false}}, {60, false, -1, {56, false}}, {100, false, 1, {100, false}},
      {1, true, -1, {0, true}},   {2, true, -1, {0, true}},   {2, true, 1, {3, false}},  // 2 counts as the grid point 1.5625
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys::volume_step(c.current, c.fine, c.delta), c.want) << int(c.current) << " " << c.delta;
  }

  std::vector<int32_t> eased;
  // Each listed pass moves the remaining gap divided by eight and rounded up: from 50 toward 100
  // the gap 50 gives 6.25, so 7, reaching 57; near the end the steps shrink to 1.
  for (int32_t level = 50; level != 100;) eased.push_back(level = keys::ease(level, 100));
  EXPECT_EQ(eased, (std::vector<int32_t>{57, 63, 68, 72, 76, 79, 82, 85, 87, 89, 91, 93, 94, 95, 96, 97, 98, 99, 100}));
  EXPECT_EQ(keys::ease(56, 50), 55);
  // At the target ease returns the level unchanged, which is also what ends the loop above.
  EXPECT_EQ(keys::ease(40, 40), 40);
}

// The worker against the 4K monitor on the virtual clock, with the plain
// (not combined) scale so that each written luminance is the percent.
class KeysWorkerTest : public testing_support::SimTest {
 protected:
  void SetUp() override {
    clk::use_virtual();
    // SetUp stops here if the preference cannot be saved, since every expected write assumes the
    // plain scale.
    ASSERT_TRUE(prefs::update([](prefs::Prefs& p) { p.combined = false; }).has_value());
    monitor_at(50);
  }
  static void monitor_at(uint16_t value) {
    // The monitor reports the given value for code 0x10 with maximum 100; clearing the transfer
    // log leaves only the worker's later traffic to inspect.
    io::set_monitor_vcp(k4kLocation, 0x10, {value, 100, true});
    io::clear_transfers();
  }
  // The luminance values written, in order.
  static std::vector<int> written() {
    std::vector<int> out;
    for (const auto& t : io::transfers()) {
      // Only six-byte writes to the 4K location with 0x84 first and 0x10 third count; bytes 3 and
      // 4 hold the value high byte first.
      if (t.write && t.location == k4kLocation && t.bytes.size() == 6 && t.bytes[0] == 0x84 && t.bytes[2] == 0x10) {
        out.push_back(t.bytes[3] << 8 | t.bytes[4]);
      }
    }
    return out;
  }
  // The luminance reads asked of the monitor.
  static int reads() {
    int n = 0;
    for (const auto& t : io::transfers()) n += t.write && t.location == k4kLocation && !t.bytes.empty() && t.bytes[0] == 0x82;
    return n;
  }
};

TEST_F(KeysWorkerTest, EasesWithOneWritePerStepAndTwoForTheEnd) {
  struct Case {
    uint16_t from;
    uint8_t to;
    std::vector<int> writes;
  };
  // Each list is the eased passes followed by the target written twice, so the step from 56 to 50
  // is six passes of 1 plus the pair.
  const std::vector<Case> cases = {
      {50, 100, {57, 63, 68, 72, 76, 79, 82, 85, 87, 89, 91, 93, 94, 95, 96, 97, 98, 99, 100, 100}},
      {56, 50, {55, 54, 53, 52, 51, 50, 50}},
      {40, 40, {40, 40}},  // already there: still one final double write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    // Six seconds push the worker's level past its five-second life, so each case reads the
    // monitor once and starts from its own from value.
    clk::advance(6s);  // the worker's level is stale again
    monitor_at(c.from);
    keys::send_action(set_to(c.to));
    clk::advance(2s);
    EXPECT_EQ(written(), c.writes);
    EXPECT_EQ(reads(), 1);
  }
}

TEST_F(KeysWorkerTest, PassesAreAtLeast16MsApart) {
  keys::send_action(set_to(100));
  clk::advance(2s);
  std::vector<clk::Instant> at;
  for (const auto& t : io::transfers()) {
    if (t.write && t.bytes.size() == 6 && t.bytes[0] == 0x84) at.push_back(t.at);
  }
  // Nineteen passes from 50 to 100 plus the second final write make 20 writes.
  ASSERT_EQ(at.size(), 20u);
  // The bound stops one short, so the gap between the two final writes is not held to 16 ms.
  for (size_t i = 1; i + 1 < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 16ms) << i;
}

TEST_F(KeysWorkerTest, LevelIsReadAgainOnlyAfterFiveSeconds) {
  keys::send_action(set_to(60));
  clk::advance(1s);
  const std::vector<int> eased = written();
  ASSERT_FALSE(eased.empty());
  ASSERT_EQ(eased.back(), 60);

  // The monitor's own buttons moved it; within 5 s the worker still believes 60.
  monitor_at(20);
  clk::advance(3s);
  keys::send_action(set_to(60));
  clk::advance(1s);
  // With no read, the worker eases from the 60 it last wrote to 60, which leaves only the final
  // pair.
  EXPECT_EQ(written(), (std::vector<int>{60, 60}));
  EXPECT_EQ(reads(), 0);

  // After 5 s it reads again and eases from there.
  monitor_at(20);
  clk::advance(6s);
  keys::send_action(set_to(30));
  clk::advance(1s);
  EXPECT_EQ(reads(), 1);
  // From 20 toward 30 the first pass moves 10/8 rounded up, 2, to 22, then one at a time to 30,
  // then the second final write.
  EXPECT_EQ(written(), (std::vector<int>{22, 23, 24, 25, 26, 27, 28, 29, 30, 30}));
}

TEST_F(KeysWorkerTest, QueuedRequestsCollapseIntoOneTarget) {
  // The worker takes the first request and parks within its first pass;
  // two slider movements queued meanwhile are one batch: only the last counts.
  keys::send_action(set_to(60));
  // settle lets the worker take the 60 request and write its first pass, 52, before the next two
  // arrive.
  clk::settle();
  keys::send_action(set_to(90));
  keys::send_action(set_to(48));
  clk::advance(1s);
  // 52 is that first pass toward 60; the worker then eases from 52 to 48 and never writes toward
  // 90.
  EXPECT_EQ(written(), (std::vector<int>{52, 51, 50, 49, 48, 48}));

  // Quick key presses accumulate on the target (56, 63, 69), not on the
  // eased level.
  clk::advance(6s);
  monitor_at(50);
  // Three presses queued before the worker runs step the target along the grid, 50 to 56 to 63 to
  // 69.
  for (int i = 0; i < 3; ++i) keys::send_action(key_up());
  clk::advance(1s);
  auto w = written();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(std::vector<int>(w.end() - 2, w.end()), (std::vector<int>{69, 69}));
  EXPECT_EQ(*std::max_element(w.begin(), w.end()), 69);
  // 69 occurs only in the final pair, so no easing pass reached it early.
  EXPECT_EQ(std::count(w.begin(), w.end(), 69), 2);
}

class KeysVolumeTest : public testing_support::SimTest {
 protected:
  void SetUp() override { clk::use_virtual(); }
  // Replaces the machine's audio section with one settable speaker, id 73, at the given volume and
  // mute state, then reloads the audio state so the worker reads it.
  static void speaker(double volume, bool muted) {
    platform::set_machine_section(
        "audio", {{"default_output", 73},
                  {"devices", Json::array({{{"id", 73}, {"name", "Desk Speakers"}, {"transport", "usb "},
                                            {"volume", volume}, {"volume_settable", true}, {"muted", muted},
                                            {"mute_settable", true}}})}});
    ca::reload();
  }
  static Json device() { return ca::state()["devices"][0]; }
  // arg carries the mute-key flag and display is 1; the 100 ms advance lets the worker finish the
  // request before the device is checked.
  static void press(uint8_t mute_key, int32_t delta, uint8_t fine = 0) {
    keys::send_action({.kind = static_cast<uint8_t>(keys::ActionKind::Volume), .arg = mute_key, .fine = fine,
                       .delta = delta, .display = 1});
    clk::advance(100ms);
  }
};

TEST_F(KeysVolumeTest, StepsAndMute) {
  struct Case {
    double volume;
    bool muted;
    uint8_t mute_key;
    int32_t delta;
    uint8_t fine;
    double volume_after;
    bool muted_after;
  };
  // Volumes here are fractions of 1, so 0.06 and 0.52 are the 6 and 52 percent that volume_step
  // gives on its plain and fine grids.
  const std::vector<Case> cases = {
      {0.06, false, 0, -1, 0, 0.0, true},    // down to 0 mutes
      {0.0, true, 0, 1, 0, 0.06, false},     // up from muted 0 unmutes
      {0.5, false, 0, 1, 1, 0.52, false},    // fine step
      {0.5, false, 1, 0, 0, 0.5, true},      // the mute key toggles, volume untouched
      {0.5, true, 1, 0, 0, 0.5, false},
      {0.6, false, 0, -1, 0, 0.56, false},   // off the grid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.volume) + " key " + std::to_string(c.mute_key) + " " + std::to_string(c.delta));
    speaker(c.volume, c.muted);
    press(c.mute_key, c.delta, c.fine);
    EXPECT_NEAR(device()["volume"].get<double>(), c.volume_after, 1e-6);
    EXPECT_EQ(device()["muted"], c.muted_after);
  }
}

TEST_F(KeysVolumeTest, UnreadableVolumeWritesNothing) {
  speaker(0.5, false);
  // A failing volume read stops even a mute toggle from setting anything.
  ca::fail("AudioObjectGetPropertyData", ca::kAudioHardwareServiceDeviceProperty_VirtualMainVolume,
           ca::kAudioHardwareUnspecifiedError);
  ca::clear_calls();
  press(1, 0);
  for (const auto& call : ca::calls()) EXPECT_EQ(call.find("AudioObjectSetPropertyData"), std::string::npos) << call;
  EXPECT_EQ(device()["muted"], false);
}

// What the pages hear: one "brightness" event per easing (its final value),
// and one "volume" event per batch with a volume result.
TEST_F(KeysWorkerTest, EventsToThePages) {
  namespace shell = platform::shell;
  shell::Options options;
  options.port = 0;
  options.open_browser = false;
  // The shell is built without opening a browser, and the event stream waits for __shell before
  // the tray is initialised on this app.
  auto built = shell::build({}, lib::context(), options);
  ASSERT_TRUE(built) << built.error();
  shell::App app = *built;
  testing_support::EventStream events(app);
  events.wait_for("event: __shell");
  ASSERT_TRUE(tray::init(app));

  platform::set_machine_section(
      "audio", {{"default_output", 73},
                {"devices", Json::array({{{"id", 73}, {"name", "Desk Speakers"}, {"transport", "usb "},
                                          {"volume", 0.06}, {"volume_settable", true}, {"muted", false},
                                          {"mute_settable", true}}})}});
  ca::reload();

  keys::send_action(set_to(60));
  clk::advance(1s);
  // Volume down from 0.06 reaches 0 and mutes, which is the payload of the single volume event.
  keys::send_action({.kind = static_cast<uint8_t>(keys::ActionKind::Volume), .delta = -1, .display = 1});
  clk::advance(100ms);
  // A volume read that fails: no event.
  ca::fail("AudioObjectGetPropertyData", ca::kAudioHardwareServiceDeviceProperty_VirtualMainVolume,
           ca::kAudioHardwareUnspecifiedError);
  keys::send_action({.kind = static_cast<uint8_t>(keys::ActionKind::Volume), .arg = 1, .display = 1});
  clk::advance(100ms);
  // notify("end") places a known last event, so wait_for returns everything before it; the whole
  // easing to 60 yields one brightness event.
  tray::notify("end");
  EXPECT_EQ(events.wait_for("event: end"),
            "event: brightness\ndata: {\"display\":2,\"percent\":60}\n\n"
            "event: volume\ndata: {\"pct\":0,\"muted\":true}\n\n"
            "event: end\ndata: null\n\n");
}

TEST_F(KeysWorkerTest, BrightSetCommand) {
  testing_support::RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  // 250 fits in a u8 and is accepted; 300 is refused while the arguments are parsed, with the u8
  // message.
  EXPECT_EQ(app.call("bright_set", {{"display", 2}, {"percent", 250}}).body, R"({"ok":null})");
  EXPECT_EQ(app.call("bright_set", {{"display", 2}, {"percent", 300}}).body,
            R"({"err":"invalid args `percent` for command `bright_set`: invalid value: integer `300`, expected u8"})");
}

}  // namespace
