// Automatic brightness: the schedule's levels, the config file and its checks, the thread's timing, the commands.
#include "auto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json.h"
#include "platform/base/clock.h"
#include "platform/mac/display_services.h"
#include "platform/mac/display_services_testing.h"
#include "platform/sim/display_server.h"
#include "support/exe.h"
#include "support/sim_env.h"
#include "keys_worker.h"
#include "vdisplay.h"

namespace {

namespace clk = platform::clock;
namespace ds = platform::display_server;
using auto_::Config;
using auto_::Point;
using auto_::Source;
using json::Json;
using namespace std::chrono_literals;

// Display 1 is the simulated machine's built-in panel, the one whose brightness set_brightness
// changes below.
constexpr uint32_t kBuiltin = 1;

// Minutes since midnight; for example, hm(19, 30) is 1170.
uint16_t hm(int h, int m) { return static_cast<uint16_t>(h * 60 + m); }

TEST(AutoLevelTest, DefaultSchedule) {
  const auto points = Config{}.points;
  struct Case {
    uint16_t minute;
    float level;
    uint8_t target;
  };
  // The default points are 7:00 60, 10:00 100, 18:00 80, 21:00 45 and 23:30 25, interpolated
  // linearly and wrapping past midnight. At 0:00 the span from 23:30 to 7:00 is 450 minutes with
  // 30 gone, so the level is 25 + 35 * 30 / 450 = 27.33.
  const std::vector<Case> cases = {
      {hm(0, 0), 27.333334f, 27}, {hm(3, 0), 41.333336f, 41},    {hm(6, 59), 59.922222f, 60}, {hm(7, 0), 60.0f, 60},
      {hm(8, 30), 80.0f, 80},     {hm(10, 0), 100.0f, 100}, {hm(12, 0), 95.0f, 95},      {hm(17, 0), 82.5f, 83},
      {hm(19, 30), 62.5f, 63},    {hm(21, 0), 45.0f, 45},   {hm(23, 0), 29.0f, 29},     {hm(23, 30), 25.0f, 25},
      {hm(23, 45), 26.166666f, 26},
  };
  // 17:00 lies 420 of the 480 minutes from 10:00 to 18:00, giving 100 - 20 * 420 / 480 = 82.5,
  // which target_of rounds up to 83.
  for (const auto& c : cases) {
    const float level = auto_::level_at(points, c.minute);
    EXPECT_NEAR(level, c.level, 1e-4) << c.minute;
    EXPECT_EQ(auto_::target_of(level), c.target) << c.minute;
  }
}

TEST(AutoLevelTest, OddSchedules) {
  // Two points at one minute keep their order: the later one is prev.
  const std::vector<Point> same = {{600, 50}, {600, 80}};
  // At 11:40 the previous point is (600, 80) and the next is (600, 50) a day later, giving 80 - 30
  // * 100 / 1440 = 77.92. At 8:20 both points lie ahead, so the previous one is yesterday's (600,
  // 80), 1340 minutes back, giving 80 - 30 * 1340 / 1440 = 52.08.
  EXPECT_NEAR(auto_::level_at(same, hm(11, 40)), 77.916664f, 1e-4);
  EXPECT_NEAR(auto_::level_at(same, hm(8, 20)), 52.083332f, 1e-4);
  // A single point holds all day.
  for (uint16_t m : {0, 600, 1439}) EXPECT_EQ(auto_::level_at({{900, 33}}, m), 33.0f);
  // Unsorted points, and a point at exactly now.
  EXPECT_EQ(auto_::level_at({{1200, 10}, {600, 70}}, 600), 70.0f);
  // Once sorted, 900 lies halfway from (600, 70) to (1200, 10), which gives 40.
  EXPECT_EQ(auto_::level_at({{1200, 10}, {600, 70}}, 900), 40.0f);

  struct Case {
    float level;
    uint8_t target;
  };
  // NaN and negatives give 0, anything above 100 gives 100, and halves round up, so 0.5 gives 1
  // while 99.49 stays 99.
  for (const auto& c : std::vector<Case>{{NAN, 0}, {-3.0f, 0}, {150.0f, 100}, {0.5f, 1}, {99.49f, 99}, {INFINITY, 100}}) {
    EXPECT_EQ(auto_::target_of(c.level), c.target) << c.level;
  }
}

class AutoTest : public testing_support::SimTest {
 protected:
  void SetUp() override { clk::use_virtual(); }
  static std::filesystem::path file() { return *auto_::data_file("auto.json"); }
  static std::string read_file() {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static Config sync_on() { return Config{.enabled = true, .source = Source::Sync}; }
  // One pass of `sampler`: the (display, percent) pairs it queued.
  static std::vector<std::pair<uint32_t, int>> pass(auto_::Sampler& sampler) {
    std::vector<std::pair<uint32_t, int>> sent;
    sampler.pass([&](const keys::Action& a) {
      EXPECT_EQ(a.kind, 1);
      sent.emplace_back(a.display, a.arg);
    });
    return sent;
  }
  using Sent = std::vector<std::pair<uint32_t, int>>;
};

TEST_F(AutoTest, QueuesOnlyWhenTheTargetChanges) {
  auto_::Sampler s;
  // Disabled (the default): nothing.
  EXPECT_EQ(pass(s), Sent{});
  EXPECT_EQ(auto_::status().target, std::nullopt);

  ASSERT_TRUE(auto_::set_config(sync_on()).has_value());
  EXPECT_EQ(pass(s), (Sent{{2, 75}, {3, 75}}));  // the built-in panel is left alone
  EXPECT_EQ(auto_::status().target, 75);
  EXPECT_EQ(pass(s), Sent{});

  // 0.404 on the built-in panel reads as 40 percent, a new target, so both external displays get
  // it.
  ASSERT_TRUE(platform::display_services::set_brightness(kBuiltin, 0.404f));
  EXPECT_EQ(pass(s), (Sent{{2, 40}, {3, 40}}));

  // The same configuration again: the target is emptied, nothing is resent.
  ASSERT_TRUE(auto_::set_config(sync_on()).has_value());
  // The target reads empty until the next pass computes it again. The sampler still remembers 40,
  // so that pass sends nothing.
  EXPECT_EQ(auto_::status().target, std::nullopt);
  EXPECT_EQ(pass(s), Sent{});
  EXPECT_EQ(auto_::status().target, 40);

  // One pass switched off, then on again: the unchanged target goes out.
  ASSERT_TRUE(auto_::set_config(Config{.enabled = false, .source = Source::Sync}).has_value());
  // After a disabled pass the sampler no longer holds 40, so re-enabling sends it again.
  EXPECT_EQ(pass(s), Sent{});
  ASSERT_TRUE(auto_::set_config(sync_on()).has_value());
  EXPECT_EQ(pass(s), (Sent{{2, 40}, {3, 40}}));

  // A schedule of one point: its percent, whatever the local time.
  ASSERT_TRUE(auto_::set_config(Config{.enabled = true, .points = {{900, 12}}}).has_value());
  EXPECT_EQ(pass(s), (Sent{{2, 12}, {3, 12}}));
}

TEST_F(AutoTest, LeavesVirtualDisplaysOutAndNeedsASyncDisplay) {
  // The virtual display created here is not among the displays the pass sends to.
  auto ours = vdisplay::create({.name = "Tessaron 1280x800", .width = 1280, .height = 800});
  ASSERT_TRUE(ours.has_value()) << ours.error().fmt();
  ASSERT_TRUE(auto_::set_config(sync_on()).has_value());
  auto_::Sampler s;
  EXPECT_EQ(pass(s), (Sent{{2, 75}, {3, 75}}));
  EXPECT_TRUE(auto_::status().sync_available);

  // Only external displays: no level from sync, nothing sent, no target.
  ds::edit([](std::vector<ds::Display>& list) { std::erase_if(list, [](const ds::Display& d) { return d.builtin; }); });
  ASSERT_TRUE(auto_::set_config(sync_on()).has_value());
  auto_::Sampler fresh;
  EXPECT_EQ(pass(fresh), Sent{});
  const auto st = auto_::status();
  EXPECT_EQ(st.target, std::nullopt);
  EXPECT_FALSE(st.sync_available);
}

TEST_F(AutoTest, ConfigIsCheckedStoredAndReadBack) {
  struct Refusal {
    std::vector<Point> points;
    std::string text;
  };
  // Refused in turn: no points, 25 points, minute 1440 (a day runs 0..1439) and percent 101.
  const std::vector<Refusal> refusals = {
      {{}, "schedule needs 1..24 points"},
      {std::vector<Point>(25, Point{60, 50}), "schedule needs 1..24 points"},
      {{{60, 50}, {1440, 50}}, "bad schedule point"},
      {{{60, 101}}, "bad schedule point"},
  };
  for (const auto& r : refusals) {
    auto got = auto_::set_config(Config{.enabled = true, .points = r.points});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().fmt(), r.text);
  }
  // Refusals write nothing, so the file never appears and config() stays the default.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(auto_::config(), Config{});

  ASSERT_TRUE(auto_::set_config(Config{.enabled = true, .points = {{420, 60}, {1410, 25}}}).has_value());
  // Written two-space indented, with enabled, source and points in that order.
  EXPECT_EQ(read_file(),
            "{\n  \"enabled\": true,\n  \"source\": \"schedule\",\n  \"points\": [\n    {\n      \"minute\": 420,\n"
            "      \"percent\": 60\n    },\n    {\n      \"minute\": 1410,\n      \"percent\": 25\n    }\n  ]\n}");
}

TEST_F(AutoTest, FileReading) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Unknown keys are ignored, and a source given as {"sync": null} reads like "sync".
  const std::vector<Case> cases = {
      {R"({"enabled":true,"source":{"sync":null},"points":[{"minute":5,"percent":7,"x":1}],"y":2})", ""},
      {R"({"source":"sync","points":[]})", "missing field `enabled`"},
      {R"({"enabled":true,"points":[]})", "missing field `source`"},
      {R"({"enabled":true,"source":"sync"})", "missing field `points`"},
      {R"({"enabled":true,"source":"sync","points":[{"minute":5}]})", "missing field `percent`"},
      {R"({"enabled":true,"source":"sync","points":[{"minute":70000,"percent":7}]})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"enabled":true,"source":"dusk","points":[]})", "unknown variant `dusk`, expected one of `schedule`, `sync`"},
  };
  // 70000 exceeds a u16's 65535, so it fails as a type error before any range check.
  for (const auto& c : cases) {
    auto got = auto_::read_config(Json::parse(c.text));
    EXPECT_EQ(got.has_value() ? std::string() : got.error().fmt(), c.error) << c.text;
  }
  EXPECT_EQ(*auto_::read_config(Json::parse(cases[0].text)),
            (Config{.enabled = true, .source = Source::Sync, .points = {{5, 7}}}));

  // A file that reads but fails the checks is the default, and stays as it is.
  const std::string bad = R"({"enabled":true,"source":"sync","points":[{"minute":5,"percent":107}]})";
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file()) << bad;
  // Percent 107 reads but fails the checks, so config() gives the default and the file is left as
  // written.
  EXPECT_EQ(auto_::config(), Config{});
  EXPECT_EQ(read_file(), bad);
}

TEST_F(AutoTest, ThreadPassesAfterTwoSecondsThenTwentyOnASchedule) {
  // A single point means a target of 40 at any local time, so only the timing decides when it
  // appears.
  ASSERT_TRUE(auto_::set_config(Config{.enabled = true, .points = {{900, 40}}}).has_value());
  auto_::start();
  // The first pass comes 2000 ms after start(): at 1999 ms nothing shows, and one more millisecond
  // shows 40.
  clk::advance(1999ms);
  EXPECT_EQ(auto_::status().target, std::nullopt);
  clk::advance(1ms);
  EXPECT_EQ(auto_::status().target, 40);

  // Setting the config empties the target. The next pass is 20000 ms after the first, at 22000 ms,
  // so 19900 ms later there is still nothing and 100 ms more shows 40.
  ASSERT_TRUE(auto_::set_config(Config{.enabled = true, .points = {{900, 40}}}).has_value());
  clk::advance(19900ms);
  EXPECT_EQ(auto_::status().target, std::nullopt);
  clk::advance(100ms);
  EXPECT_EQ(auto_::status().target, 40);
}

class AutoCommandTest : public testing_support::SimTest {};

TEST_F(AutoCommandTest, StatusAndSet) {
  testing_support::RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  // A fresh program reports the default schedule, disabled, with no target yet and sync available.
  EXPECT_EQ(app.call("auto_status").body,
            R"({"ok":{"config":{"enabled":false,"source":"schedule","points":[{"minute":420,"percent":60},)"
            R"({"minute":600,"percent":100},{"minute":1080,"percent":80},{"minute":1260,"percent":45},)"
            R"({"minute":1410,"percent":25}]},"target":null,"sync_available":true}})");

  const Json good = {{"enabled", true}, {"source", "sync"}, {"points", Json::array({{{"minute", 1}, {"percent", 2}}})}};
  // The reply echoes the stored config, with the target reported as null right after the set.
  EXPECT_EQ(app.call("auto_set", {{"config", good}}).body,
            R"({"ok":{"config":{"enabled":true,"source":"sync","points":[{"minute":1,"percent":2}]},)"
            R"("target":null,"sync_available":true}})");

  Json missing = good;
  missing.erase("source");
  // A missing key is refused during argument parsing, while 25 points pass parsing and then fail
  // the schedule check with its own text.
  EXPECT_EQ(app.call("auto_set", {{"config", missing}}).body,
            R"({"err":"invalid args `config` for command `auto_set`: missing field `source`"})");
  Json many = good;
  many["points"] = Json::array();
  for (int i = 0; i < 25; ++i) many["points"].push_back({{"minute", i}, {"percent", 1}});
  EXPECT_EQ(app.call("auto_set", {{"config", many}}).body, R"({"err":"schedule needs 1..24 points"})");
  // Both refused sets left the stored config at `good`.
  EXPECT_EQ(app.call("auto_status").json()["ok"]["config"], good);

  // A key given twice, sent as raw text.
  const std::string twice =
      R"({"config":{"enabled":true,"enabled":false,"source":"sync","points":[{"minute":1,"percent":2}]}})";
  // request() sends the body text unchanged, together with the key and window headers, so both
  // enabled keys reach the parser.
  EXPECT_EQ(app.request("POST", "/ipc/auto_set", twice, {"X-Tessaron-Key: " + app.key(), "X-Tessaron-Window: main"}).body,
            R"({"err":"invalid args `config` for command `auto_set`: duplicate field `enabled`"})");
}

}  // namespace
