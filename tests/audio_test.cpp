// The default output's level, name and worn symbol on the simulated Mac,
// and the volume commands of the running program.
#include "audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "commands.h"
#include "platform/mac/core_audio.h"
#include "platform/mac/core_audio_testing.h"
#include "platform/sim/sim.h"
#include "support/exe.h"
#include "support/sim_env.h"

namespace {

using json::Json;
namespace ca = platform::core_audio;

class AudioTest : public testing_support::SimTest {
 protected:
  // A machine whose only output is `device` (id 73), merged over a plain
  // settable speaker at half volume.
  void machine(const Json& device = Json::object(), uint32_t default_output = 73) {
    Json d = {{"id", 73},         {"name", "Desk Speakers"}, {"transport", "usb "}, {"volume", 0.5},
              {"volume_settable", true}, {"muted", false},  {"mute_settable", true}};
    d.update(device);
    platform::set_machine_section("audio", {{"default_output", default_output}, {"devices", Json::array({d})}});
    ca::reload();
    ca::clear_calls();
  }
  Json device() { return ca::state()["devices"][0]; }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& c : ca::calls()) {
      if (c.starts_with("AudioObjectSetPropertyData")) out.push_back(c);
    }
    return out;
  }
};

TEST_F(AudioTest, DefaultMachineHasOneSettableOutput) {
  EXPECT_TRUE(audio::adjustable(true));
  EXPECT_EQ(audio::level(), (audio::Level{50, false}));
  EXPECT_EQ(audio::name(), "Built-in Speakers");
  EXPECT_EQ(audio::worn_symbol(), std::nullopt);
}

TEST_F(AudioTest, PercentRoundsHalvesAwayFromZero) {
  const std::pair<float, int> cases[] = {{0.0f, 0},   {0.125f, 13},  {0.5f, 50},  {0.994f, 99},  {0.995f, 100},
                                         {1.0f, 100}, {1.5f, 100},   {-0.2f, 0},  {NAN, 0},      {0.004f, 0}};
  for (auto [volume, pct] : cases) EXPECT_EQ(audio::volume_pct(volume), pct) << volume;
  // In 32-bit arithmetic, as the scalar is: 0.285 is 28.4999996 as a double.
  EXPECT_EQ(audio::volume_pct(0.285f), 29);
  // Every percent the slider sends reads back as itself.
  for (int p = 0; p <= 100; ++p) EXPECT_EQ(audio::volume_pct(static_cast<float>(p) / 100.0f), p);
}

TEST_F(AudioTest, VolumeSetRoundTrips) {
  struct Case {
    bool start_muted;
    uint8_t pct;
    bool muted;
    double volume;  // the device's scalar afterwards
    audio::Level level;
  };
  const Case cases[] = {
      {false, 150, false, 1.0, {100, false}},  // capped at 100
      {false, 0, false, 0.0, {0, true}},       // 0 % always mutes
      {false, 40, true, 0.4, {40, true}},
      {true, 40, false, 0.4, {40, false}},  // moving the level unmutes
      {false, 13, false, 0.13, {13, false}},
  };
  for (const Case& c : cases) {
    machine({{"muted", c.start_muted}});
    EXPECT_EQ(commands::volume_set(c.pct, c.muted), c.level) << int(c.pct);
    EXPECT_FLOAT_EQ(device()["volume"].get<float>(), static_cast<float>(c.volume));
    EXPECT_EQ(device()["muted"], c.level.muted);
  }
  // The volume is written before the mute, each on the device looked up afresh.
  machine();
  commands::volume_set(25, true);
  EXPECT_EQ(writes(), (std::vector<std::string>{"AudioObjectSetPropertyData(73, 'vmvc', 'outp', 0, 0.25)",
                                                "AudioObjectSetPropertyData(73, 'mute', 'outp', 0, 1)"}));
  EXPECT_EQ(ca::calls().front(), "AudioObjectGetPropertyData(1, 'dOut', 'glob', 0)");
}

TEST_F(AudioTest, MissingOrLimitedDevices) {
  // No default output.
  machine(Json::object(), 0);
  EXPECT_FALSE(audio::adjustable(false));
  EXPECT_EQ(audio::level(), std::nullopt);
  EXPECT_EQ(audio::name(), std::nullopt);
  EXPECT_EQ(audio::worn_symbol(), std::nullopt);
  EXPECT_EQ(commands::volume_set(30, false), std::nullopt);
  EXPECT_TRUE(writes().empty());

  // A digital output without volume control: nothing to adjust, no level.
  machine({{"volume_settable", false}});
  EXPECT_FALSE(audio::adjustable(false));
  EXPECT_EQ(commands::volume_set(30, false), std::nullopt);
  machine({{"volume", nullptr}, {"muted", nullptr}});
  EXPECT_FALSE(audio::adjustable(false));
  EXPECT_EQ(audio::level(), std::nullopt);

  // Without a mute control the level reads as not muted, and the mute key
  // has nothing to work with.
  machine({{"muted", nullptr}});
  EXPECT_TRUE(audio::adjustable(false));
  EXPECT_FALSE(audio::adjustable(true));
  EXPECT_EQ(commands::volume_set(0, true), (audio::Level{0, false}));
}

TEST_F(AudioTest, FailedCallsCountAsMissing) {
  machine({{"muted", true}});
  // A read that answers fewer bytes than the value does not count.
  ca::fail("AudioObjectGetPropertyData", ca::kAudioHardwarePropertyDefaultOutputDevice, 0, 1, 2);
  EXPECT_EQ(audio::level(), std::nullopt);
  ca::fail("AudioObjectGetPropertyData", ca::kAudioHardwareServiceDeviceProperty_VirtualMainVolume,
           ca::kAudioHardwareUnspecifiedError);
  EXPECT_EQ(audio::level(), std::nullopt);
  ca::fail("AudioObjectGetPropertyData", ca::kAudioDevicePropertyMute, ca::kAudioHardwareUnspecifiedError);
  EXPECT_EQ(audio::level(), (audio::Level{50, false}));
  ca::fail("AudioObjectIsPropertySettable", ca::kAudioDevicePropertyMute, ca::kAudioHardwareUnspecifiedError);
  EXPECT_FALSE(audio::adjustable(true));
  EXPECT_TRUE(audio::adjustable(true));

  // A refused volume write is ignored; the reply shows what took effect.
  ca::fail("AudioObjectSetPropertyData", ca::kAudioHardwareServiceDeviceProperty_VirtualMainVolume,
           ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(commands::volume_set(80, false), (audio::Level{50, false}));
}

// A write the system took and could not keep (the simulated Mac on a disk
// that refuses its file) is answered as such, never as the level left in
// force; nothing more is written after it.
TEST_F(AudioTest, VolumeSetTheSystemCouldNotKeepIsAFailure) {
  const auto refuse_disk = [] {
    std::filesystem::create_directories(platform::sim_root() / "machine.json.tmp" / "busy");
  };
  const auto refuse = [](ca::AudioObjectPropertySelector selector) {
    return [selector] { ca::fail("AudioObjectSetPropertyData", selector, ca::kAudioHardwareUnspecifiedError); };
  };
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool start_muted;
    uint8_t pct;
    bool muted;
    size_t writes;  // tried
    double volume;  // kept afterwards
    bool muted_after;
  };
  const Case cases[] = {
      {"a full disk", refuse_disk, false, 77, false, 1, 0.33, false},
      {"a full disk, muting", refuse_disk, false, 0, true, 1, 0.33, false},
      {"the volume not kept", refuse(ca::kAudioHardwareServiceDeviceProperty_VirtualMainVolume), true, 77, false, 1,
       0.33, true},
      {"the mute not kept", refuse(ca::kAudioDevicePropertyMute), true, 77, false, 2, 0.77, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine({{"volume", 0.33}, {"muted", c.start_muted}});
    c.spoil();
    auto r = commands::volume_set(c.pct, c.muted);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), "the system could not keep the setting");
    EXPECT_EQ(writes().size(), c.writes);
    std::filesystem::remove_all(platform::sim_root() / "machine.json.tmp");
    ca::clear_failures();
    EXPECT_FLOAT_EQ(device()["volume"].get<float>(), static_cast<float>(c.volume));
    EXPECT_EQ(device()["muted"], c.muted_after);
  }
}

TEST_F(AudioTest, NameIsReleasedAfterReading) {
  machine({{"name", "Студия Speakers"}});
  const long live = platform::cf::live_objects();
  EXPECT_EQ(audio::name(), "Студия Speakers");
  EXPECT_EQ(platform::cf::live_objects(), live);
  // Longer than 127 bytes: no name.
  machine({{"name", std::string(128, 'x')}});
  EXPECT_EQ(audio::name(), std::nullopt);
  EXPECT_EQ(platform::cf::live_objects(), live);
}

TEST_F(AudioTest, WornSymbol) {
  struct Case {
    const char* name;
    const char* transport;
    Json data_source;
    const char* symbol;  // nullptr: none
  };
  const Case cases[] = {
      {"Mira's AIRPODS MAX", "blue", nullptr, "airpodsmax"},
      {"airpods pro", "blue", nullptr, "airpodspro"},
      {"AirPods", "blea", nullptr, "airpods"},
      {"Rowan WH-7", "blue", nullptr, "headphones"},
      {"Porch Speaker", "blue", nullptr, nullptr},
      {"Кухонная КОЛОНКА", "blea", nullptr, nullptr},
      {"НАУШНИКИ", "usb ", nullptr, "headphones"},
      {"Studio Buds", "usb ", nullptr, "headphones"},
      {"Gaming Headset", "usb ", nullptr, "headphones"},
      {"Built-in Speakers", "bltn", "ispk", nullptr},
      {"Line Out", "bltn", "hdpn", "headphones"},
      {"Line Out", "bltn", "ispk", nullptr},
  };
  for (const Case& c : cases) {
    Json d = {{"name", c.name}, {"transport", c.transport}};
    if (!c.data_source.is_null()) d["data_source"] = c.data_source;
    machine(d);
    EXPECT_EQ(audio::worn_symbol(), c.symbol ? std::optional<std::string>(c.symbol) : std::nullopt) << c.name;
  }
  // A transport that cannot be read counts as 0: no longer a wireless device.
  machine({{"name", "Rowan WH-7"}, {"transport", "blue"}});
  ca::fail("AudioObjectGetPropertyData", ca::kAudioDevicePropertyTransportType, ca::kAudioHardwareUnspecifiedError);
  EXPECT_EQ(audio::worn_symbol(), std::nullopt);
}

TEST_F(AudioTest, CommandsOfTheRunningProgram) {
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.call("volume_get").body, R"({"ok":{"pct":50,"muted":false}})");
  EXPECT_EQ(app.call("volume_set", Json{{"pct", 150}, {"muted", false}}).body, R"({"ok":{"pct":100,"muted":false}})");
  EXPECT_EQ(app.call("volume_set", Json{{"pct", 0}, {"muted", false}}).body, R"({"ok":{"pct":0,"muted":true}})");
  EXPECT_EQ(app.call("volume_get", Json::object(), "quick").body, R"({"ok":{"pct":0,"muted":true}})");
  // The machine keeps what the program set.
  ca::reload();
  EXPECT_EQ(device()["volume"], 0.0);
  EXPECT_EQ(device()["muted"], true);

  EXPECT_EQ(app.call("volume_set", Json{{"pct", 20}}).json()["err"],
            "invalid args `muted` for command `volume_set`: command volume_set missing required key muted");
  EXPECT_EQ(app.call("volume_set", Json{{"pct", 256}, {"muted", false}}).json()["err"],
            "invalid args `pct` for command `volume_set`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(app.call("volume_set", Json{{"pct", 20}, {"muted", 0}}).json()["err"],
            "invalid args `muted` for command `volume_set`: invalid type: integer `0`, expected a boolean");
}

TEST_F(AudioTest, RunningProgramOnADiskThatRefuses) {
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.call("volume_set", Json{{"pct", 33}, {"muted", false}}).body, R"({"ok":{"pct":33,"muted":false}})");
  std::filesystem::create_directories(platform::sim_root() / "machine.json.tmp" / "busy");
  EXPECT_EQ(app.call("volume_set", Json{{"pct", 77}, {"muted", false}}).body,
            R"({"err":"the system could not keep the setting"})");
  EXPECT_EQ(app.call("volume_get").body, R"({"ok":{"pct":33,"muted":false}})");
  std::filesystem::remove_all(platform::sim_root() / "machine.json.tmp");
  EXPECT_EQ(app.call("volume_set", Json{{"pct", 77}, {"muted", false}}).body, R"({"ok":{"pct":77,"muted":false}})");
}

TEST_F(AudioTest, RunningProgramWithoutAdjustableOutput) {
  machine({{"volume_settable", false}});
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.call("volume_get").body, R"({"ok":null})");
  EXPECT_EQ(app.call("volume_set", Json{{"pct", 30}, {"muted", false}}).body, R"({"ok":null})");
}

}  // namespace
