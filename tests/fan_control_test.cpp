// The daemon's control step on a fake SMC: smoothing, curves, hold, hot floor, rate limit, stalls, writes.
#include "fan_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "helper_daemon.h"
#include "platform/base/clock.h"

namespace {

using namespace std::chrono_literals;
using helper::Ctl;
using helper::Mode;
using helper::Profile;

// An SMC of plain keys, sensors and a load. A write stores the value (or
// what `store` makes of it) so that reading back sees it; the 150 ms pause
// moves the virtual clock.
struct FakeHardware : helper::Hardware {
  std::vector<sysmon::Sensor> sensors;
  float load = 0;
  std::map<std::string, double> keys;
  std::map<std::string, uint32_t> write_errors;
  std::function<double(const std::string& key, double value, int nth)> store;
  std::map<std::string, int> write_count;
  std::vector<std::pair<std::string, double>> writes;

  std::vector<sysmon::Sensor> read_temps() override { return sensors; }
  float cpu_load() override { return load; }
  std::optional<double> read(const std::string& key) override {
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  smc::WriteResult write(const std::string& key, double value) override {
    if (auto it = write_errors.find(key); it != write_errors.end()) return std::unexpected(it->second);
    int nth = ++write_count[key];
    writes.emplace_back(key, value);
    keys[key] = store ? store(key, value, nth) : value;
    return {};
  }
  void pause(platform::clock::Duration d) override { platform::clock::advance(d); }

  void cpu(double celsius) { sensors = {{"PMU tdie1", celsius, "cpu", std::make_pair(85.0, 105.0)}}; }
  // Two fans; fan 0's range decides the wanted speed.
  void two_fans(double min, double max) {
    keys = {{"FNum", 2},     {"F0Mn", min}, {"F0Mx", max}, {"F0md", 0},   {"F0Tg", 0}, {"F0Ac", min},
            {"F1Mn", min},   {"F1Mx", max}, {"F1md", 0},   {"F1Tg", 0},   {"F1Ac", min}};
  }
  std::vector<std::pair<std::string, double>> take_writes() { return std::exchange(writes, {}); }
};

class FanControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock::use_virtual();
    hw.two_fans(1000, 5000);
  }
  // A control step, then the 2 s until the next one.
  void step() {
    helper::control_step(ctl, hw);
    platform::clock::advance(2s);
  }
  // Fans already taken at `rpm`, last write confirmed.
  void forced_at(double rpm) {
    ctl.forced = true;
    ctl.output = ctl.applied_rpm = rpm;
    ctl.state.applied = true;
    hw.keys["F0md"] = hw.keys["F1md"] = 1;
    hw.keys["F0Tg"] = hw.keys["F1Tg"] = hw.keys["F0Ac"] = hw.keys["F1Ac"] = rpm;
  }
  FakeHardware hw;
  Ctl ctl;
};

TEST_F(FanControlTest, SmoothingRisesFastFallsSlowAndRestartsWithoutReading) {
  const struct {
    std::optional<double> raw;
    std::optional<double> temp;
  } steps[] = {{60, 60}, {70, 61.0}, {70, 61.9}, {50, 61.305}, {std::nullopt, std::nullopt}, {80, 80}};
  for (const auto& s : steps) {
    if (s.raw) {
      hw.cpu(*s.raw);
    } else {
      hw.sensors.clear();
    }
    step();
    ASSERT_EQ(ctl.state.temp.has_value(), s.temp.has_value());
    if (s.temp) {
      EXPECT_NEAR(*ctl.state.temp, *s.temp, 1e-9);
    }
  }
  EXPECT_EQ(ctl.state.mode, "auto");
  EXPECT_TRUE(hw.writes.empty());  // auto never touches fans it has not taken
}

TEST(FanDriveTest, HottestCpuOrScoredSensorDrives) {
  using S = sysmon::Sensor;
  const auto ssd_limit = std::make_pair(55.0, 70.0);
  const struct {
    std::vector<S> sensors;
    std::optional<double> raw;
    std::optional<std::string> driver;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"PMU tdie1", 70, "cpu", {}}, {"NAND CH0 temp", 62.5, "ssd", ssd_limit}}, 77.5, "NAND CH0 temp"},
      {{{"PMU tdie1", 80, "cpu", {}}, {"NAND CH0 temp", 62.5, "ssd", ssd_limit}}, 80, std::nullopt},
      // A CPU sensor equal to the best score drives without a driver name.
      {{{"NAND CH0 temp", 62.5, "ssd", ssd_limit}, {"PMU tdie1", 77.5, "cpu", {}}}, 77.5, std::nullopt},
      // Sensors at or below their low limit, without a limit, or with a
      // useless one do not count.
      {{{"NAND CH0 temp", 55, "ssd", ssd_limit}, {"gas gauge battery", 50, "battery", std::make_pair(45.0, 45.0)},
        {"ambient", 99, "other", {}}},
       std::nullopt,
       std::nullopt},
      // Equal scores: the later sensor wins.
      {{{"a battery", 40, "battery", std::make_pair(35.0, 45.0)}, {"b nand", 62.5, "ssd", ssd_limit}}, 77.5, "b nand"},
  };
  for (const auto& c : cases) {
    auto d = helper::drive(c.sensors);
    ASSERT_EQ(d.has_value(), c.raw.has_value());
    if (!d) continue;
    EXPECT_DOUBLE_EQ(d->raw, *c.raw);
    EXPECT_EQ(d->driver, c.driver);
  }
}

TEST(FanCurveTest, ShareOnTheCurves) {
  const auto& balanced = helper::profile_points(Profile::Balanced);
  EXPECT_EQ(helper::curve_share(balanced, 49.9), std::nullopt);
  EXPECT_DOUBLE_EQ(*helper::curve_share(balanced, 50), 0);
  EXPECT_DOUBLE_EQ(*helper::curve_share(balanced, 64), 18.5);
  EXPECT_DOUBLE_EQ(*helper::curve_share(balanced, 88), 70);
  EXPECT_DOUBLE_EQ(*helper::curve_share(balanced, 120), 70);
  EXPECT_DOUBLE_EQ(*helper::curve_share(helper::profile_points(Profile::Cool), 55), 22.5);
  EXPECT_EQ(helper::curve_share({}, 50), std::nullopt);
  EXPECT_EQ(helper::curve_share(balanced, NAN), std::nullopt);
}

TEST(FanStepTest, LookAheadHotFloorAndOutputMoves) {
  EXPECT_DOUBLE_EQ(helper::look_ahead(65, 90), 8);
  EXPECT_DOUBLE_EQ(helper::look_ahead(75, 70), 2);  // half the heat margin, half the load span
  EXPECT_DOUBLE_EQ(helper::look_ahead(85, 90), 0);
  EXPECT_DOUBLE_EQ(helper::look_ahead(65, 50), 0);
  EXPECT_DOUBLE_EQ(helper::hot_floor(90, 1000, 5000), 3960);
  EXPECT_DOUBLE_EQ(helper::hot_floor(94, 1000, 5000), 4480);
  EXPECT_DOUBLE_EQ(helper::hot_floor(99, 1000, 5000), 5000);
  const struct {
    double output, wanted, temp, next;
  } moves[] = {
      {1000, 1049, 60, 1000},  // inside the dead band
      {1000, 1050, 60, 1050},  {1000, 3000, 60, 1120}, {1000, 3000, 90, 1250},
      {3000, 2951, 60, 3000},  {3000, 2000, 60, 2850},  // 15 % of the way down
      {3000, 2900, 60, 2950},  // but at least the dead band
  };
  for (const auto& c : moves) {
    EXPECT_DOUBLE_EQ(helper::next_output(c.output, c.wanted, c.temp), c.next) << c.output << " to " << c.wanted;
  }
  EXPECT_EQ(helper::wanted_speed(Mode::automatic(), true, 95, 1000, 5000), std::nullopt);
}

// Each case: a mode, a temperature (no load, so E = T), whether the fans
// were already taken, where fan 0 turns; then what the step writes to fan 0
// (none: the fans stay with the system).
TEST_F(FanControlTest, WantedSpeedPerMode) {
  const struct {
    const char* name;
    Mode mode;
    double celsius;
    bool forced;
    double start;
    std::optional<double> target;
  } cases[] = {
      {"balanced below the curve", Mode::curve(Profile::Balanced), 49.9, false, 1000, std::nullopt},
      {"balanced, taken, in the hysteresis", Mode::curve(Profile::Balanced), 47.5, true, 1000, 1000},
      {"balanced, taken, below the hysteresis", Mode::curve(Profile::Balanced), 46.9, true, 1000, std::nullopt},
      {"balanced at 64: 18.5 %", Mode::curve(Profile::Balanced), 64, false, 1740, 1740},
      {"balanced at 64 from far below: +120", Mode::curve(Profile::Balanced), 64, false, 1000, 1120},
      {"quiet at 60", Mode::curve(Profile::Quiet), 60, false, 1000, 1000},
      {"custom beyond its last point", Mode::custom({{50, 0}, {90, 100}}), 95, false, 5000, 5000},
      {"custom near its end, in the dead band", Mode::custom({{50, 0}, {90, 100}}), 89.9, false, 4975, 4975},
      {"manual 0 at 55: the cool floor", Mode::manual(0), 55, false, 1900, 1900},
      {"manual 0 at 30", Mode::manual(0), 30, false, 1000, 1000},
      {"manual 60", Mode::manual(60), 30, false, 3400, 3400},
      {"custom without points", Mode::custom({}), 70, false, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl = Ctl{};
    hw.two_fans(1000, 5000);
    if (c.forced) forced_at(c.start);
    hw.keys["F0Ac"] = c.start;
    hw.cpu(c.celsius);
    ctl.mode = c.mode;
    helper::control_step(ctl, hw);
    EXPECT_EQ(ctl.state.error, std::nullopt);
    if (c.target) {
      EXPECT_DOUBLE_EQ(hw.keys["F0Tg"], *c.target);
      EXPECT_DOUBLE_EQ(hw.keys["F1Tg"], *c.target);
      EXPECT_EQ(hw.keys["F0md"], 1);
      EXPECT_TRUE(ctl.forced);
    } else {
      EXPECT_FALSE(ctl.forced);
      EXPECT_EQ(hw.keys["F0md"], 0);
      EXPECT_EQ(ctl.state.target, std::nullopt);
    }
  }
}

TEST_F(FanControlTest, HotFloorFastRiseAndCriticalMaximum) {
  ctl.mode = Mode::curve(Profile::Quiet);
  hw.cpu(94);  // floor 74 + 26 × 0.5 = 87 % = 4480 rpm; rise at most 250 per step
  step();
  EXPECT_DOUBLE_EQ(ctl.state.target.value(), 1250);
  step();
  EXPECT_DOUBLE_EQ(ctl.state.target.value(), 1500);

  ctl = Ctl{};
  hw.two_fans(1000, 5000);
  hw.cpu(102);  // critical: maximum at once, whatever the mode wants
  ctl.mode = Mode::manual(0);
  step();
  EXPECT_DOUBLE_EQ(ctl.state.target.value(), 5000);
  EXPECT_EQ(ctl.state.detail, "режим 1, цель 5000 вместо 5000");
  EXPECT_TRUE(ctl.state.applied);
}

TEST_F(FanControlTest, RateLimitAndDeadBand) {
  // Range 1000-3000: manual N wants 1000 + 20 N at a cool temperature.
  const struct {
    uint8_t share;
    double wanted;
    double output;
  } cases[] = {
      {52, 2040, 2000},  // inside the dead band
      {70, 2400, 2120},  // rise capped at 120
      {0, 1000, 1850},   // fall by 15 % of the distance
      {47, 1940, 1950},  // ... but at least 50
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    ctl = Ctl{};
    hw.two_fans(1000, 3000);
    forced_at(2000);
    hw.take_writes();
    hw.cpu(30);
    ctl.mode = Mode::manual(c.share);
    helper::control_step(ctl, hw);
    EXPECT_DOUBLE_EQ(ctl.output, c.output);
    // An unchanged output with a confirmed write writes nothing.
    EXPECT_EQ(hw.take_writes().empty(), c.output == 2000);
  }
}

TEST_F(FanControlTest, SecondIdenticalStepWritesNothing) {
  hw.cpu(70);
  ctl.mode = Mode::manual(50);
  hw.keys["F0Ac"] = 3000;  // wanted 3000: reached at once
  step();
  EXPECT_EQ(hw.take_writes().size(), 4u);  // mode and target of two fans
  step();
  EXPECT_TRUE(hw.take_writes().empty());
  EXPECT_TRUE(ctl.state.applied);
  // The system took the fan back behind the daemon's back: written again.
  hw.keys["F0md"] = 0;
  step();
  EXPECT_EQ(hw.take_writes().size(), 4u);
}

TEST_F(FanControlTest, HoldAfterTwentySecondsOfLoadThenCountdown) {
  hw.two_fans(1000, 3000);
  hw.cpu(40);
  forced_at(3000);
  ctl.mode = Mode::manual(100);  // wants 3000
  hw.load = 60;
  for (int t = 0; t <= 24; t += 2) step();  // busy from t=0; held since t=20, renewed up to t=24
  EXPECT_DOUBLE_EQ(ctl.held, 3000);
  EXPECT_DOUBLE_EQ(ctl.state.ahead, 2.0);  // 8 × 1 × 0.25

  hw.load = 10;
  ctl.mode = Mode::manual(25);  // wants 1500 now
  for (int t = 26; t < 54; t += 2) {
    step();
    SCOPED_TRACE(t);
    EXPECT_DOUBLE_EQ(ctl.output, 3000);
    EXPECT_EQ(ctl.state.cool_s, static_cast<uint32_t>(54 - t));
    EXPECT_EQ(ctl.state.ahead, 0);
  }
  step();  // t = 54: 30 s after the last busy step
  EXPECT_EQ(ctl.state.cool_s, 0u);
  EXPECT_DOUBLE_EQ(ctl.output, 3000 - 0.15 * 1500);
}

TEST_F(FanControlTest, ShortLoadDoesNotHold) {
  hw.two_fans(1000, 3000);
  hw.cpu(40);
  forced_at(3000);
  ctl.mode = Mode::manual(100);
  hw.load = 60;
  for (int t = 0; t <= 18; t += 2) step();  // 18 s of load: not yet
  hw.load = 10;
  ctl.mode = Mode::manual(25);
  step();
  EXPECT_EQ(ctl.hold_until, std::nullopt);
  EXPECT_DOUBLE_EQ(ctl.output, 3000 - 0.15 * 1500);
}

TEST_F(FanControlTest, StalledFanIsHandedBackForFiveMinutes) {
  hw.cpu(95);
  ctl.mode = Mode::curve(Profile::Balanced);
  forced_at(3000);
  // The fan stays at 1000 rpm while the daemon asks for more.
  auto run_stalled = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      hw.keys["F0Ac"] = 1000;
      step();
    }
  };
  run_stalled(14);
  EXPECT_TRUE(ctl.forced);
  EXPECT_EQ(ctl.fails, 14u);

  // A step that is not hot resets the count.
  ctl.smooth.reset();
  hw.cpu(80);
  run_stalled(1);
  EXPECT_EQ(ctl.fails, 0u);
  ctl.smooth.reset();
  hw.cpu(95);
  run_stalled(15);
  EXPECT_FALSE(ctl.forced);
  EXPECT_EQ(hw.keys["F0md"], 0);
  EXPECT_EQ(hw.keys["F1md"], 0);
  EXPECT_EQ(ctl.state.error, helper::kStalled);

  // 300 s of back-off: nothing is written, the error stays.
  hw.take_writes();
  for (int t = 2; t < 300; t += 2) {
    step();
    ASSERT_EQ(ctl.state.error, helper::kStalled) << t;
  }
  EXPECT_TRUE(hw.take_writes().empty());
  step();  // 300 s later the daemon tries again
  EXPECT_EQ(ctl.state.error, std::nullopt);
  EXPECT_TRUE(ctl.forced);
}

TEST_F(FanControlTest, ReadBackRetryAndDetail) {
  hw.cpu(70);
  hw.keys["F0Ac"] = 3000;
  ctl.mode = Mode::manual(50);  // 3000 rpm

  // Fan 0's mode key ignores the first take: written a second time.
  hw.store = [](const std::string& key, double v, int nth) { return key == "F0md" && nth == 1 ? 0 : v; };
  step();
  EXPECT_EQ(hw.write_count["F0md"], 2);
  EXPECT_EQ(hw.write_count["F1md"], 1);
  EXPECT_TRUE(ctl.state.applied);
  EXPECT_EQ(ctl.state.detail, "режим 1, цель 3000 вместо 3000");

  // The last fan's target reads back 70 rpm off after both writes.
  ctl = Ctl{};
  ctl.mode = Mode::manual(50);
  hw.two_fans(1000, 5000);
  hw.keys["F0Ac"] = 3000;
  hw.write_count.clear();
  hw.store = [](const std::string& key, double v, int) { return key == "F1Tg" ? v - 70 : v; };
  step();
  EXPECT_EQ(hw.write_count["F1Tg"], 2);
  EXPECT_FALSE(ctl.state.applied);
  EXPECT_EQ(ctl.state.detail, "режим 1, цель 2930 вместо 3000");
  EXPECT_EQ(ctl.state.target, 3000);
  // Not confirmed: the next step writes again although nothing changed.
  hw.take_writes();
  step();
  EXPECT_FALSE(hw.take_writes().empty());
}

TEST_F(FanControlTest, FailuresHandTheFansBack) {
  const struct {
    const char* name;
    std::function<void(FakeHardware&)> setup;
    std::string error;
    bool fan0_released;  // fan 0's mode key was written back to 0
  } cases[] = {
      {"no sensor", [](FakeHardware& h) { h.sensors.clear(); }, helper::kNoSensor, true},
      {"fan 0 range unreadable", [](FakeHardware& h) { h.keys.erase("F0Mx"); }, helper::kNoSensor, true},
      {"fan 0 range empty", [](FakeHardware& h) { h.keys["F0Mx"] = 1000; }, helper::kNoSensor, true},
      {"fan 0 range not finite", [](FakeHardware& h) { h.keys["F0Mx"] = INFINITY; }, helper::kNoSensor, true},
      {"no fans", [](FakeHardware& h) { h.keys["FNum"] = 0; }, helper::kNoFans, false},
      {"fan count not a number", [](FakeHardware& h) { h.keys["FNum"] = NAN; }, helper::kNoFans, false},
      {"fan 1 range unreadable", [](FakeHardware& h) { h.keys.erase("F1Mn"); }, helper::kNoRange, true},
      {"fan 1 without mode key", [](FakeHardware& h) { h.keys.erase("F1md"); }, helper::kNoModeKey, true},
      {"mode write refused", [](FakeHardware& h) { h.write_errors["F0md"] = 0x10084; }, "запись режима: 0x10084",
       false},
      {"target not encodable", [](FakeHardware& h) { h.write_errors["F1Tg"] = 0; }, "запись цели: 0x0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl = Ctl{};
    hw = FakeHardware{};
    hw.two_fans(1000, 5000);
    forced_at(3000);
    ctl.state.applied = false;
    hw.cpu(70);
    ctl.mode = Mode::manual(50);
    c.setup(hw);
    helper::control_step(ctl, hw);
    EXPECT_EQ(ctl.state.error, c.error);
    EXPECT_FALSE(ctl.forced);
    EXPECT_FALSE(ctl.state.applied);
    EXPECT_EQ(ctl.state.target, std::nullopt);
    EXPECT_EQ(hw.keys["F0md"], c.fan0_released ? 0 : 1);
    EXPECT_EQ(ctl.state.mode, "manual 50");
  }
}

TEST_F(FanControlTest, ModeKeyFallsBackToCapitalAndFanCountIsClamped) {
  hw.keys.erase("F0md");
  hw.keys["F0Md"] = 0;
  EXPECT_EQ(helper::fan_mode_key(hw, 0), "F0Md");
  EXPECT_EQ(helper::fan_mode_key(hw, 1), "F1md");
  EXPECT_EQ(helper::fan_mode_key(hw, 2), std::nullopt);
  const struct {
    std::optional<double> fnum;
    unsigned count;
  } cases[] = {{std::nullopt, 0}, {2.7, 2}, {6, 4}, {-1, 0}, {NAN, 0}, {INFINITY, 0}, {-INFINITY, 0}};
  for (const auto& c : cases) {
    if (c.fnum) {
      hw.keys["FNum"] = *c.fnum;
    } else {
      hw.keys.erase("FNum");
    }
    EXPECT_EQ(helper::fan_count(hw), c.count);
  }
}

TEST_F(FanControlTest, NonFiniteReadingsNeverReachTheFans) {
  hw.cpu(70);
  hw.keys["F0Ac"] = NAN;  // no usable starting point: start from the minimum
  hw.load = NAN;
  ctl.mode = Mode::manual(50);
  step();
  EXPECT_EQ(ctl.state.error, std::nullopt);
  EXPECT_DOUBLE_EQ(hw.keys["F0Tg"], 1120);
  EXPECT_EQ(ctl.state.load, 0);
}

TEST_F(FanControlTest, AutoHandsBackAndClearsTheHold) {
  hw.cpu(70);
  forced_at(3000);
  ctl.hold_until = platform::clock::now() + 10s;
  ctl.held = 3000;
  ctl.mode = Mode::automatic();
  step();
  EXPECT_FALSE(ctl.forced);
  EXPECT_EQ(hw.keys["F0md"], 0);
  EXPECT_EQ(hw.keys["F1md"], 0);
  EXPECT_EQ(ctl.hold_until, std::nullopt);
  EXPECT_EQ(ctl.held, 0);
  EXPECT_EQ(ctl.state.error, std::nullopt);
}

TEST_F(FanControlTest, ModeWhoseFirstStepFailsStaysAndTheNextStepsRetryIt) {
  hw.cpu(70);
  ctl.mode = Mode::curve(Profile::Cool);
  step();
  ASSERT_EQ(ctl.state.mode, "curve cool");

  hw.keys["FNum"] = 0;
  auto err = helper::apply_mode(ctl, hw, Mode::manual(40));
  EXPECT_EQ(err, helper::kNoFans);
  EXPECT_EQ(ctl.mode, Mode::manual(40));
  EXPECT_EQ(ctl.state.mode, "manual 40");
  EXPECT_EQ(ctl.state.error, helper::kNoFans);

  // The fans are back: the loop's next step drives them in the new mode.
  hw.keys["FNum"] = 2;
  step();
  EXPECT_EQ(ctl.state.error, std::nullopt);
  EXPECT_EQ(ctl.state.mode, "manual 40");
  EXPECT_TRUE(ctl.forced);
}

}  // namespace
