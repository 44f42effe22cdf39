// Keep awake: the assertion, its expiry on the virtual clock, the record's
// JSON, release at exit, and the commands of the running program.
#include "power.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lib.h"
#include "platform/base/clock.h"
#include "platform/mac/iokit_pm.h"
#include "platform/mac/iokit_pm_testing.h"
#include "platform/sim/sim.h"
#include "support/exe.h"
#include "support/sim_env.h"

namespace {

using namespace std::chrono_literals;
using json::Json;
namespace clk = platform::clock;
namespace pm = platform::iokit_pm;

// The virtual wall clock starts here (seconds since 1970).
constexpr uint64_t kWallStart = 1'800'000'000;

// Builds an Awake from its four fields in the order on, display, minutes, until, with until left
// at 0 so most expectations can omit it.
power::Awake awake(bool on, bool display, uint32_t minutes, uint64_t until = 0) {
  return power::Awake{on, display, minutes, until};
}

// Collects only the type of each assertion the simulated power layer holds now, so a test can
// compare the whole set in one check.
std::vector<std::string> held_types() {
  std::vector<std::string> out;
  for (const auto& a : pm::held()) out.push_back(a.type);
  return out;
}

class PowerTest : public testing_support::SimTest {
 protected:
  // The virtual clock makes clk::advance move time forward and fire any due timers, so expiries
  // are tested without waiting.
  void SetUp() override { clk::use_virtual(); }
};

// A record may be an object or a positional array (on, display, minutes, until); missing fields
// take on=false, display=true, minutes=0, until=0, and unknown keys such as "note" are ignored.
TEST_F(PowerTest, ReadsTheRecordWithItsDefaults) {
  struct Case {
    const char* text;
    power::Awake want;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"{}", awake(false, true, 0), nullptr},
      {R"({"on":true,"minutes":3000,"note":"x"})", awake(true, true, 3000), nullptr},
      {R"({"display":false,"until":5})", awake(false, false, 0, 5), nullptr},
      {"[true,false,15]", awake(true, false, 15), nullptr},
      {"[]", awake(false, true, 0), nullptr},
      {"[true,false,15,0,1]", {}, "invalid length 5, expected fewer elements in array"},
      {R"({"on":"yes"})", {}, "invalid type: string \"yes\", expected a boolean"},
      {R"({"minutes":-1})", {}, "invalid value: integer `-1`, expected u32"},
      {R"({"minutes":1.5})", {}, "invalid type: floating point `1.5`, expected u32"},
      {R"({"until":null})", {}, "invalid type: null, expected u64"},
      {"5", {}, "invalid type: integer `5`, expected struct Awake"},
  };
  for (const Case& c : cases) {
    auto got = power::read_awake(Json::parse(c.text));
    if (c.error) {
      ASSERT_FALSE(got) << c.text;
      // The error text is compared whole, so a change in its wording fails here.
      EXPECT_EQ(got.error().fmt(), c.error);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().fmt();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  // The written record always carries all four keys, in the order on, display, minutes, until.
  EXPECT_EQ(json::dump(power::to_json(awake(true, false, 5, 7))),
            R"({"on":true,"display":false,"minutes":5,"until":7})");
}

TEST_F(PowerTest, LimitedRequestExpires) {
  // Before any set the state has display false, unlike the reader's default of true.
  EXPECT_EQ(power::current(), awake(false, false, 0));
  // Capped at a day.
  EXPECT_EQ(power::set(awake(true, true, 3000, 5)), awake(true, true, 1440, kWallStart + 86400));
  // display=true asks for PreventUserIdleDisplaySleep at level 255 under the program's assertion
  // name.
  ASSERT_EQ(pm::held().size(), 1u);
  EXPECT_EQ(pm::held()[0].type, "PreventUserIdleDisplaySleep");
  EXPECT_EQ(pm::held()[0].level, 255u);
  EXPECT_EQ(pm::held()[0].name, "Tessaron: keep awake");

  // With until at kWallStart+86400, one second short of it the request still holds; at exactly
  // 86400 it ends, keeping display and minutes but clearing until.
  clk::advance(86399s);
  EXPECT_TRUE(power::current().on);
  clk::advance(1s);
  EXPECT_EQ(power::current(), awake(false, true, 1440));
  EXPECT_TRUE(pm::held().empty());
}

TEST_F(PowerTest, UnlimitedSystemOnlyRequestStaysUntilSwitchedOff) {
  // minutes=0 means no limit and no timer, and display=false picks the system-sleep assertion, so
  // 48 hours later it is still held.
  EXPECT_EQ(power::set(awake(true, false, 0)), awake(true, false, 0));
  EXPECT_EQ(held_types(), std::vector<std::string>{"PreventUserIdleSystemSleep"});
  clk::advance(std::chrono::hours(48));
  EXPECT_EQ(held_types().size(), 1u);

  // Off: released; the reply keeps minutes and display as sent, never an until.
  EXPECT_EQ(power::set(awake(false, true, 30, 5)), awake(false, true, 30));
  EXPECT_TRUE(pm::held().empty());
  EXPECT_EQ(pm::calls(), (std::vector<std::string>{
                             "IOPMAssertionCreateWithName(PreventUserIdleSystemSleep, 255, Tessaron: keep awake) = 0x1001",
                             "IOPMAssertionRelease(0x1001)"}));
}

TEST_F(PowerTest, StaleTimerDoesNothing) {
  // The first request at kWallStart sets until to kWallStart+600; the second, five minutes on,
  // sets kWallStart+900.
  power::set(awake(true, true, 10));
  clk::advance(5min);
  // The second request replaces the assertion and counts from its own start.
  EXPECT_EQ(power::set(awake(true, true, 10)).until, kWallStart + 300 + 600);
  clk::advance(5min);  // the first timer wakes here
  EXPECT_TRUE(power::current().on);
  ASSERT_EQ(pm::held().size(), 1u);
  // Assertion ids count up from 0x1001, so 0x1002 shows the held one is the second request's.
  EXPECT_EQ(pm::held()[0].id, 0x1002u);
  clk::advance(5min);
  EXPECT_EQ(power::current(), awake(false, true, 10));
  EXPECT_TRUE(pm::held().empty());

  // A timer overtaken by a switch-off leaves the off state alone too.
  power::set(awake(true, false, 1));
  power::set(awake(false, false, 1));
  EXPECT_EQ(power::set(awake(true, true, 0)), awake(true, true, 0));
  clk::advance(2min);
  EXPECT_TRUE(power::current().on);
  EXPECT_EQ(held_types(), std::vector<std::string>{"PreventUserIdleDisplaySleep"});
}

TEST_F(PowerTest, FailuresOfTheSystem) {
  // Creation refused: off, no until, no timer.
  pm::fail("IOPMAssertionCreateWithName", pm::kIOReturnNotPrivileged);
  EXPECT_EQ(power::set(awake(true, true, 10)), awake(false, true, 10));
  EXPECT_TRUE(pm::held().empty());
  // parked_count of 0 shows no expiry timer was scheduled after the refused creation.
  EXPECT_EQ(clk::parked_count(), 0);

  // A release error is ignored: the new assertion is still made.
  power::set(awake(true, true, 0));
  pm::fail("IOPMAssertionRelease", pm::kIOReturnError);
  EXPECT_EQ(power::set(awake(true, false, 0)), awake(true, false, 0));
  EXPECT_EQ(pm::calls().back(),
            "IOPMAssertionCreateWithName(PreventUserIdleSystemSleep, 255, Tessaron: keep awake) = 0x1002");
}

TEST_F(PowerTest, ExitReleasesTheAssertion) {
  platform::shell::Options options;
  options.port = 0;
  options.open_browser = false;
  // Port 0 and no browser let the shell be built without opening a listener on a fixed port or a
  // window.
  auto app = platform::shell::build({}, lib::context(), options);
  ASSERT_TRUE(app) << app.error();
  power::set(awake(true, false, 45));
  lib::on_event(*app, platform::shell::RunEvent::Exit);
  EXPECT_TRUE(pm::held().empty());
  // Exit switches the state off but keeps minutes at 45 and display false as they were.
  EXPECT_EQ(power::current(), awake(false, false, 45));
  // Its timer finds nothing left to do.
  clk::advance(45min);
  EXPECT_EQ(power::current(), awake(false, false, 45));
}

TEST_F(PowerTest, CommandsOfTheRunningProgram) {
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  // Through the running program the same record comes back under "ok"; an on-only request keeps
  // display true and no until, since minutes is 0.
  EXPECT_EQ(app.call("awake_get").body, R"({"ok":{"on":false,"display":false,"minutes":0,"until":0}})");
  EXPECT_EQ(app.call("awake_set", Json{{"state", {{"on", true}}}}, "quick").body,
            R"({"ok":{"on":true,"display":true,"minutes":0,"until":0}})");
  auto held = pm::system_assertions();
  ASSERT_EQ(held.size(), 1u);
  // system_assertions reads the machine's list, so the pid ties the assertion to the program under
  // test.
  EXPECT_EQ(held[0].pid, app.pid());
  EXPECT_EQ(held[0].type, "PreventUserIdleDisplaySleep");

  // A limited request ends on the real wall clock.
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const Json limited = app.call("awake_set", Json{{"state", Json::array({true, false, 10})}}).json()["ok"];
  EXPECT_EQ(limited["minutes"], 10);
  // Two seconds of slack cover the time between reading now and the program handling the call.
  EXPECT_GE(limited["until"].get<uint64_t>(), now + 600);
  EXPECT_LE(limited["until"].get<uint64_t>(), now + 602);
  EXPECT_EQ(app.call("awake_get").json()["ok"], limited);

  struct Case {
    const char* body;
    const char* err;
  };
  const Case cases[] = {
      {"{}", "invalid args `state` for command `awake_set`: command awake_set missing required key state"},
      {R"({"state":{"on":1}})",
       "invalid args `state` for command `awake_set`: invalid type: integer `1`, expected a boolean"},
      {R"({"state":{"on":true,"on":false}})", "invalid args `state` for command `awake_set`: duplicate field `on`"},
      {R"({"state":"on"})", "invalid args `state` for command `awake_set`: invalid type: string \"on\", expected struct Awake"},
  };
  for (const Case& c : cases) {
    // Raw bodies are posted with the key and window headers so the argument parser's own messages,
    // prefixed with the command and argument, come back under "err".
    auto r = app.request("POST", "/ipc/awake_set", c.body, {"X-Tessaron-Key: " + app.key(), "X-Tessaron-Window: main"});
    EXPECT_EQ(r.json()["err"], c.err) << c.body;
  }
  // The refusals changed nothing.
  EXPECT_EQ(app.call("awake_get").json()["ok"], limited);

  app.call("quit_app");
  EXPECT_EQ(app.wait_exit(5000), 0);
  // After quit_app and a clean exit the program's assertion is gone from the machine's list.
  EXPECT_TRUE(pm::system_assertions().empty());
  // The machine's own list was cleared by the program, not just by its death.
  EXPECT_EQ(platform::machine_section("power", nullptr)["assertions"], Json::array());
}

}  // namespace
