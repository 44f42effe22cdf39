// Night Shift through the system's blue-light client: reading the status
// block, applying only what differs, and everything that makes it
// unavailable.
#include "nightshift.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "platform/mac/core_brightness.h"
#include "platform/mac/core_brightness_testing.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/sim/sim.h"
#include "support/exe.h"
#include "support/sim_env.h"

namespace {

namespace cb = platform::core_brightness;
using json::Json;
using nightshift::State;

// Each test sets the simulated machine's Night Shift section, then inspects what the blue-light
// client was told.
class NightShiftTest : public testing_support::SimTest {
 protected:
  // The machine's Night Shift settings with `changes` merged over the defaults.
  static void machine(const Json& changes) {
    // Start from the full default section so tests name only the keys they change.
    Json section = cb::default_section();
    for (auto it = changes.begin(); it != changes.end(); ++it) section[it.key()] = it.value();
    platform::set_machine_section("night_shift", section);
  }
  // The setters the client was sent, in order.
  static std::vector<std::string> setters() {
    std::vector<std::string> out;
    for (const auto& m : cb::messages()) {
      // A prefix test: keeps only messages beginning with "set", dropping reads such as the status
      // query.
      if (m.rfind("set", 0) == 0) out.push_back(m);
    }
    return out;
  }
};

// Default machine: off, strength 0.5, manual, 22:00-07:00, sunset permitted.
const State kDefault{false, 0.5f, 0, 1320, 420, true};

TEST_F(NightShiftTest, StatusReadsTheBlock) {
  struct Case {
    const char* machine;
    State want;
  };
  // For the out-of-range row, start 25:70 is clamped to 23:59, giving 23*60+59 = 1439, and end
  // -3:-1 is clamped to 0:00, giving 0.
  const Case cases[] = {
      {"{}", kDefault},
      {R"({"enabled":true,"sun_permitted":false,"mode":2,"strength":0.25})", {true, 0.25f, 2, 1320, 420, false}},
      // Out-of-range hours and minutes are pulled into the day.
      {R"({"start_hour":25,"start_minute":70,"end_hour":-3,"end_minute":-1})", {false, 0.5f, 0, 1439, 0, true}},
      // The strength is clamped; the mode is passed on as given.
      {R"({"strength":1.5,"mode":7})", {false, 1.0f, 7, 1320, 420, true}},
      {R"({"strength":-0.2})", {false, 0.0f, 0, 1320, 420, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    machine(Json::parse(c.machine));
    auto s = nightshift::status();
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_EQ(*s, c.want);
  }
  // One client per call, each released; the framework opened once.
  EXPECT_EQ(cb::live_clients(), 0);
  // Every case above loaded the framework, yet its image may appear only once among the opened
  // libraries; each `p == cb::kImage` adds 1 when it matches.
  int opens = 0;
  for (const auto& p : platform::dl::opened()) opens += p == cb::kImage;
  EXPECT_EQ(opens, 1);
}

// The request is compared with the defaults, and only the differing fields produce setters, in the
// order schedule, mode, strength, enabled.
TEST_F(NightShiftTest, SetSendsOnlyWhatDiffersInAFixedOrder) {
  struct Case {
    const char* name;
    State request;
    std::vector<std::string> sent;
    State after;
  };
  // Unlike reading, which clamps, a start past a day wraps: 1500 - 1440 = 60, sent as 1:0. Mode is
  // clamped into 0..2, strength into 0..1, and a strength within 0.001 of the current one is not
  // sent.
  const Case cases[] = {
      {"same", kDefault, {}, kDefault},
      {"on only", {true, 0.5f, 0, 1320, 420, true}, {"setEnabled: YES"}, {true, 0.5f, 0, 1320, 420, true}},
      {"from past a day", {false, 0.5f, 0, 1500, 420, true}, {"setSchedule: 1:0-7:0"}, {false, 0.5f, 0, 60, 420, true}},
      {"mode above", {false, 0.5f, 5, 1320, 420, true}, {"setMode: 2"}, {false, 0.5f, 2, 1320, 420, true}},
      {"mode below", {false, 0.5f, -1, 1320, 420, true}, {"setMode: 0"}, kDefault},
      {"strength within 0.001", {false, 0.5005f, 0, 1320, 420, true}, {}, kDefault},
      {"strength above", {false, 1.3f, 0, 1320, 420, true}, {"setStrength:commit: 1 YES"},
       {false, 1.0f, 0, 1320, 420, true}},
      // `sun` is read only.
      {"sun", {false, 0.5f, 0, 1320, 420, false}, {}, kDefault},
      {"everything",
       {true, 0.25f, 2, 1439, 1, true},
       {"setSchedule: 23:59-0:1", "setMode: 2", "setStrength:commit: 0.25 YES", "setEnabled: YES"},
       {true, 0.25f, 2, 1439, 1, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh default machine and an empty message log per case, so each case's setters come from
    // this call alone.
    machine(Json::object());
    cb::clear_messages();
    auto after = nightshift::set(c.request);
    ASSERT_TRUE(after.has_value()) << after.error().fmt();
    EXPECT_EQ(setters(), c.sent);
    EXPECT_EQ(*after, c.after);
    EXPECT_EQ(cb::live_clients(), 0);
  }
}

// Asking to turn on while sunset scheduling is not permitted sends only the enable; the state read
// back still reports `sun` false.
TEST_F(NightShiftTest, SunRequestedWhereNotPermittedStaysOff) {
  machine(Json{{"sun_permitted", false}});
  State request = kDefault;
  request.on = true;
  auto after = nightshift::set(request);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->on);
  EXPECT_FALSE(after->sun);
  EXPECT_EQ(setters(), std::vector<std::string>{"setEnabled: YES"});
}

// Each case removes one piece: the client class symbol, the framework image, client creation, the
// status reply, or machine support. Both status and set must fail with the same message and send
// no setter.
TEST_F(NightShiftTest, EveryMissingPieceIsNotAvailable) {
  struct Case {
    const char* name;
    void (*arrange)();
  };
  const Case cases[] = {
      {"class missing", [] { platform::dl::hide("OBJC_CLASS_$_CBBlueLightClient"); }},
      {"framework missing", [] { platform::dl::hide(cb::kImage); }},
      {"no client", [] { cb::set_new_nil(true); }},
      {"status refused", [] { cb::set_status_refused(true); }},
      {"unsupported Mac", [] { machine(Json{{"available", false}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine(Json::object());
    c.arrange();
    cb::clear_messages();
    auto s = nightshift::status();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().fmt(), "not available on this macOS: Night Shift");
    auto after = nightshift::set({true, 1.0f, 2, 0, 0, false});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().fmt(), "not available on this macOS: Night Shift");
    EXPECT_TRUE(setters().empty());
    EXPECT_EQ(cb::live_clients(), 0);
    // Undo every arrangement after each case so the next case removes only its own piece.
    platform::dl::unhide_all();
    cb::set_new_nil(false);
    cb::set_status_refused(false);
  }
}

// Reading a page record: `sun` may be absent and then reads false, unknown keys are ignored, but
// an explicit null `sun` is refused, and `from` must fit in 16 bits.
TEST(NightShiftJsonTest, ReadingAPageRecord) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read
    bool sun = false;
  };
  const Case cases[] = {
      {R"({"on":true,"strength":0.5,"mode":1,"from":60,"to":120})", nullptr},
      {R"({"on":true,"strength":0.5,"mode":1,"from":60,"to":120,"sun":true,"extra":[]})", nullptr, true},
      {R"({"on":true,"strength":0.5,"mode":1,"from":60})", "missing field `to`"},
      {R"({"to":1})", "missing field `on`"},
      {R"({"on":"yes","to":1})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"from":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"mode":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"on":true,"strength":0.5,"mode":1,"from":60,"to":120,"sun":null})",
       "invalid type: null, expected a boolean"},
      {"5", "invalid type: integer `5`, expected struct State"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = nightshift::read_state(Json::parse(c.text));
    if (c.error) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().fmt(), c.error);
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().fmt();
      EXPECT_EQ(*s, (State{true, 0.5f, 1, 60, 120, c.sun}));
    }
  }
  // The written record uses the fixed key order on, strength, mode, from, to, sun.
  EXPECT_EQ(json::dump(nightshift::to_json({true, 0.3f, 2, 1320, 420, false})),
            R"({"on":true,"strength":0.3,"mode":2,"from":1320,"to":420,"sun":false})");
}

// Runs the program in the background and drives the commands over its local interface.
TEST_F(NightShiftTest, CommandsEndToEnd) {
  testing_support::RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.call("night_status").body,
            R"({"ok":{"on":false,"strength":0.5,"mode":0,"from":1320,"to":420,"sun":true}})");

  // `sun` may be left out; the reply is the state read back.
  auto r = app.call("night_set", Json::parse(R"({"state":{"on":true,"strength":0.75,"mode":2,"from":60,"to":90}})"));
  // `sun` was left out of the request, yet the reply shows true: it is the state read back, and
  // the default machine permits sunset.
  EXPECT_EQ(r.body, R"({"ok":{"on":true,"strength":0.75,"mode":2,"from":60,"to":90,"sun":true}})");
  // The saved section holds hours and minutes: from 60 is 1:00, so start_hour is 1, and to 90 is
  // 1:30, so end_minute is 30.
  const Json kept = platform::machine_section("night_shift", Json::object());
  EXPECT_EQ(kept["enabled"], true);
  EXPECT_EQ(kept["start_hour"], 1);
  EXPECT_EQ(kept["end_minute"], 30);

  struct Case {
    const char* body;
    const char* err;
  };
  const Case cases[] = {
      {"{}", "invalid args `state` for command `night_set`: command night_set missing required key state"},
      {R"({"state":{"on":true,"strength":0.5,"mode":1,"from":60}})",
       "invalid args `state` for command `night_set`: missing field `to`"},
      {R"({"state":{"on":true,"on":false,"strength":0.5,"mode":1,"from":60,"to":1}})",
       "invalid args `state` for command `night_set`: duplicate field `on`"},
      {R"({"state":[]})", "invalid args `state` for command `night_set`: invalid type: sequence, expected struct State"},
  };
  for (const auto& c : cases) {
    // These bodies are posted raw with the key and window headers, so the command's own argument
    // checks give the errors.
    auto reply = app.request("POST", "/ipc/night_set", c.body, {"X-Tessaron-Key: " + app.key(), "X-Tessaron-Window: main"});
    EXPECT_EQ(reply.json()["err"], c.err) << c.body;
  }
  // Nothing changed by the refusals.
  EXPECT_EQ(app.call("night_status").json()["ok"]["from"], 60);

  // A setting the machine cannot write down reaches the page as a failure.
  std::filesystem::create_directories(platform::sim_root() / "machine.json.tmp" / "busy");
  EXPECT_EQ(app.call("night_set", Json::parse(R"({"state":{"on":false,"strength":0.75,"mode":2,"from":60,"to":90}})"))
                .body,
            R"({"err":"the system could not keep the setting"})");
  // The failed write left the earlier setting in place, so Night Shift still reads as on.
  EXPECT_EQ(app.call("night_status").json()["ok"]["on"], true);
  // Remove the obstruction so later writes can succeed.
  std::filesystem::remove_all(platform::sim_root() / "machine.json.tmp");

  // A machine that reports Night Shift unavailable turns the status command into the same "not
  // available" error.
  machine(Json{{"available", false}});
  EXPECT_EQ(app.call("night_status").body, R"({"err":"not available on this macOS: Night Shift"})");
}

}  // namespace
