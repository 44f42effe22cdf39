// Switching displays off and on: the list, its file, refusals, the revert timer and start-up.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "displays.h"
#include "platform/base/clock.h"
#include "platform/mac/display_enable.h"
#include "platform/mac/display_enable_testing.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/sim/display_server.h"
#include "platform/sim/sim.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace ds = platform::display_server;
namespace clk = platform::clock;
using namespace std::chrono_literals;
using testing_support::put;
using testing_support::slurp;

class DisplayOffTest : public testing_support::SimTest {
 protected:
  void SetUp() override { clk::use_virtual(); }

  std::filesystem::path off_json() const { return env_.home() / "Library/Application Support/Quillhaven/off.json"; }

  // Which of the default machine's displays are on, as the system sees it.
  static std::vector<bool> on() {
    std::vector<bool> out;
    for (uint32_t id : {1u, 2u, 3u}) out.push_back(platform::display_enable::is_enabled(*ds::find(id)));
    return out;
  }

  static std::string listed() { return json::dump(displays::serialize_off_list(displays::disabled())); }

  static std::vector<std::string> enable_calls() {
    std::vector<std::string> out;
    for (const auto& c : ds::call_texts())
      if (c.find("ConfigureDisplayEnabled") != std::string::npos) out.push_back(c);
    return out;
  }
};

TEST_F(DisplayOffTest, SwitchesOffAndOnWithTheListAndTheFile) {
  ASSERT_TRUE(displays::disable(3, 0).has_value());
  ASSERT_TRUE(displays::disable(2, 0).has_value());
  EXPECT_EQ(on(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(sys::online_displays(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(listed(), R"([{"id":3,"name":"Orrin F24"},{"id":2,"name":"Orrin U27"}])");
  EXPECT_EQ(slurp(off_json()),
            "[\n  {\n    \"id\": 3,\n    \"name\": \"Orrin F24\"\n  },\n  {\n    \"id\": 2,\n    \"name\": \"Orrin U27\"\n  }\n]");
  EXPECT_EQ(enable_calls(), (std::vector<std::string>{"SLSConfigureDisplayEnabled(c1, 3, false)",
                                                      "SLSConfigureDisplayEnabled(c2, 2, false)"}));

  ASSERT_TRUE(displays::enable(3).has_value());
  EXPECT_EQ(on(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(listed(), R"([{"id":2,"name":"Orrin U27"}])");
  // A display that is not listed is simply switched on.
  ASSERT_TRUE(displays::enable(1).has_value());

  // At exit everything this run switched off comes back.
  displays::enable_all();
  EXPECT_EQ(on(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(listed(), "[]");
  EXPECT_EQ(slurp(off_json()), "[]");
}

TEST_F(DisplayOffTest, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    uint32_t display;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pending change before an unknown display",
       [] { ASSERT_TRUE(displays::apply_mode(1, 1, 12).has_value()); }, 99,
       "confirm or revert the last change first"},
      {"a second switch-off while its timer runs", [] { ASSERT_TRUE(displays::disable(3, 12).has_value()); }, 3,
       "confirm or revert the last change first"},
      {"not online", [] {}, 99, "display not found"},
      {"already off", [] { ASSERT_TRUE(displays::disable(3, 0).has_value()); }, 3, "display not found"},
      {"mirroring another display", [] { ds::edit([](auto& all) { all[2].mirror_of = 1; }); }, 3,
       "display not found"},
      {"the last display that is on",
       [] {
         ASSERT_TRUE(displays::disable(2, 0).has_value());
         ASSERT_TRUE(displays::disable(3, 0).has_value());
       },
       1, "cannot turn off the only display"},
      {"the other one only mirrors it", [] { ds::edit([](auto& all) { all.resize(2); all[1].mirror_of = 1; }); }, 1,
       "cannot turn off the only display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh machine for every case: nothing kept of the last one.
    displays::enable_all();
    displays::confirm_mode();
    std::filesystem::remove(platform::sim_root() / "display-state.json");
    ds::reload();
    std::filesystem::remove(off_json());
    c.setup();
    const std::string file_before = slurp(off_json());
    const auto calls_before = enable_calls();
    auto r = displays::disable(c.display, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), c.error);
    EXPECT_EQ(slurp(off_json()), file_before);
    EXPECT_EQ(enable_calls(), calls_before);
  }
}

TEST_F(DisplayOffTest, RevertTimerSwitchesItBackOnUnlessConfirmed) {
  ASSERT_TRUE(displays::disable(2, 12).has_value());
  clk::advance(11s);
  EXPECT_EQ(on(), (std::vector<bool>{true, false, true}));
  clk::advance(1s);
  EXPECT_EQ(on(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(listed(), "[]");
  EXPECT_EQ(slurp(off_json()), "[]");

  // Confirmed: it stays off and listed, and the timer finds nothing to do.
  ASSERT_TRUE(displays::disable(2, 12).has_value());
  displays::confirm_mode();
  clk::advance(13s);
  EXPECT_EQ(on(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(listed(), R"([{"id":2,"name":"Orrin U27"}])");

  // A mode switch settles a pending switch-off first.
  displays::enable_all();
  ASSERT_TRUE(displays::disable(3, 12).has_value());
  ASSERT_TRUE(displays::apply_mode(1, 1, 0).has_value());
  EXPECT_EQ(on(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(listed(), "[]");
}

TEST_F(DisplayOffTest, FailedSwitchLeavesTheDisplayOnAndTheFileWithoutIt) {
  ASSERT_TRUE(displays::disable(3, 0).has_value());
  const std::string with_three = slurp(off_json());

  ds::script("SLSConfigureDisplayEnabled", kCGErrorIllegalArgument);
  auto r = displays::disable(2, 12);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "CoreGraphics error 1001");
  ds::script("CGCompleteDisplayConfiguration", kCGErrorCannotComplete);
  r = displays::disable(2, 12);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "CoreGraphics error 1004");
  EXPECT_EQ(on(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(slurp(off_json()), with_three);
  EXPECT_EQ(listed(), R"([{"id":3,"name":"Orrin F24"}])");
  EXPECT_TRUE(displays::revert_mode().has_value());  // nothing was armed

  // Switching on fails the same way and keeps the list.
  ds::script("SLSConfigureDisplayEnabled", kCGErrorFailure);
  EXPECT_EQ(displays::enable(3).error().fmt(), "the system could not keep the setting");
  EXPECT_EQ(listed(), R"([{"id":3,"name":"Orrin F24"}])");

  // Without a data folder nothing is switched off.
  ::unsetenv("HOME");
  EXPECT_EQ(displays::disable(2, 0).error().fmt(), "no data folder");
  EXPECT_EQ(on(), (std::vector<bool>{true, true, false}));
  // ... and a display switched on reports the lost write, but is on.
  EXPECT_EQ(displays::enable(3).error().fmt(), "no data folder");
  EXPECT_EQ(on(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(listed(), "[]");
}

TEST_F(DisplayOffTest, WithoutTheEnableFunction) {
  platform::dl::hide("SLSConfigureDisplayEnabled");
  platform::dl::hide("CGSConfigureDisplayEnabled");
  auto r = displays::disable(2, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "not available on this macOS: SLSConfigureDisplayEnabled");
  EXPECT_EQ(slurp(off_json()), "[]");
  EXPECT_EQ(displays::enable(2).error().fmt(), "not available on this macOS: SLSConfigureDisplayEnabled");

  // Left-off displays can't be switched on: the file keeps them for the
  // next start.
  put(off_json(), R"([{"id": 2, "name": "Orrin U27"}])");
  displays::restore_left_off();
  EXPECT_EQ(slurp(off_json()), R"([{"id": 2, "name": "Orrin U27"}])");
}

TEST_F(DisplayOffTest, OlderNameOfTheEnableFunction) {
  platform::dl::hide("SLSConfigureDisplayEnabled");
  ASSERT_TRUE(displays::disable(2, 0).has_value());
  EXPECT_EQ(enable_calls(), (std::vector<std::string>{"CGSConfigureDisplayEnabled(c1, 2, false)"}));
}

TEST_F(DisplayOffTest, StartUpSwitchesOnWhatAnEarlierRunLeftOff) {
  // An earlier run switched two displays off and ended without its exit step.
  ASSERT_TRUE(displays::disable(2, 0).has_value());
  ASSERT_TRUE(displays::disable(3, 0).has_value());
  const std::string left = slurp(off_json());

  struct Case {
    const char* what;
    std::string file;
    std::vector<bool> on_after;
    std::string file_after;
  };
  const std::vector<Case> cases = {
      {"an entry without a name", R"([{"id": 2}, {"id": 3, "name": "x"}])", {true, false, false},
       R"([{"id": 2}, {"id": 3, "name": "x"}])"},
      {"a name given twice", R"([{"id": 2, "name": "a", "name": "b"}])", {true, false, false},
       R"([{"id": 2, "name": "a", "name": "b"}])"},
      {"not a list", R"({"id": 2, "name": "a"})", {true, false, false}, R"({"id": 2, "name": "a"})"},
      {"an empty list", "[]", {true, false, false}, "[]"},
      // The first one fails to come back and stays in the file; the second
      // still comes back.
      {"as the earlier run left it", left, {true, false, true},
       "[\n  {\n    \"id\": 2,\n    \"name\": \"Orrin U27\"\n  }\n]"},
      // A display the machine no longer has is forgotten; the one that
      // failed for a reason that may pass stays.
      {"a display that is gone", R"([{"id": 2, "name": "Orrin U27"}, {"id": 9, "name": "Gone"}])", {true, false, true},
       "[\n  {\n    \"id\": 2,\n    \"name\": \"Orrin U27\"\n  }\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(off_json(), c.file);
    ds::script("SLSConfigureDisplayEnabled", kCGErrorFailure);
    displays::restore_left_off();
    ds::clear_scripts();
    EXPECT_EQ(on(), c.on_after);
    EXPECT_EQ(slurp(off_json()), c.file_after);
  }
  // The start-up step adds to this run's own list only what it could not
  // switch on, once.
  EXPECT_EQ(listed(), R"([{"id":2,"name":"Orrin U27"},{"id":3,"name":"Orrin F24"}])");
}

// A display the start could not switch back on is still off: it is in this
// run's list, so "displays_off" shows it, switching another display off and
// on keeps it in off.json, and the exit switches it on.
TEST_F(DisplayOffTest, ADisplayTheStartCouldNotSwitchOnIsNotForgotten) {
  // An earlier run switched display 3 off and ended without its exit step.
  ASSERT_TRUE(ds::edit([](auto& all) { all[2].extra["enabled"] = false; }));
  put(off_json(), R"([{"id": 3, "name": "Orrin F24"}])");
  ds::script("CGCompleteDisplayConfiguration", kCGErrorFailure);  // the machine cannot keep it just now
  displays::restore_left_off();
  EXPECT_EQ(on(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(listed(), R"([{"id":3,"name":"Orrin F24"}])");

  ASSERT_TRUE(displays::disable(2, 0).has_value());
  ASSERT_TRUE(displays::enable(2).has_value());
  EXPECT_EQ(slurp(off_json()), "[\n  {\n    \"id\": 3,\n    \"name\": \"Orrin F24\"\n  }\n]");

  displays::close();
  displays::put_back(clk::now() + displays::kPutBackTime);
  EXPECT_EQ(on(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(listed(), "[]");
  EXPECT_EQ(slurp(off_json()), "[]");
  displays::reopen_for_tests();
}

TEST_F(DisplayOffTest, CommandsOfTheRunningProgram) {
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  auto r = app.call("display_disable", json::Json{{"display", 2}});
  EXPECT_EQ(r.json()["err"],
            "invalid args `revertSecs` for command `display_disable`: command display_disable missing required key "
            "revertSecs");
  EXPECT_EQ(app.call("displays_off").json()["ok"], json::Json::array());

  EXPECT_EQ(app.call("display_disable", json::Json{{"display", 2}, {"revertSecs", 0}}).json()["ok"], nullptr);
  EXPECT_EQ(json::dump(app.call("displays_off").json()["ok"]), R"([{"id":2,"name":"Orrin U27"}])");
  EXPECT_EQ(app.call("list_displays").json()["ok"].size(), 2u);
  EXPECT_EQ(app.call("display_enable", json::Json{{"display", 2}}).json()["ok"], nullptr);
  EXPECT_EQ(app.call("displays_off").json()["ok"], json::Json::array());
  EXPECT_EQ(app.call("list_displays").json()["ok"].size(), 3u);
}

TEST_F(DisplayOffTest, ExitSwitchesOnAndTheNextStartCleansUp) {
  {
    testing_support::RunningApp app;
    ASSERT_TRUE(app.started());
    ASSERT_EQ(app.call("display_disable", json::Json{{"display", 3}, {"revertSecs", 0}}).json()["ok"], nullptr);
    EXPECT_EQ(slurp(off_json()), "[\n  {\n    \"id\": 3,\n    \"name\": \"Orrin F24\"\n  }\n]");
    app.call("quit_app");
    EXPECT_EQ(app.wait_exit(5000), 0);
  }
  EXPECT_EQ(slurp(off_json()), "[]");

  // A run that is killed leaves its list behind for the next start.
  {
    testing_support::RunningApp app;
    ASSERT_TRUE(app.started());
    ASSERT_EQ(app.call("display_disable", json::Json{{"display", 3}, {"revertSecs", 0}}).json()["ok"], nullptr);
    ::kill(app.pid(), SIGKILL);
    app.wait_exit(5000);
  }
  EXPECT_NE(slurp(off_json()), "[]");
  testing_support::RunningApp next;
  ASSERT_TRUE(next.started());
  next.call("displays_off");  // answered on the main thread, after start-up
  EXPECT_EQ(slurp(off_json()), "[]");
}

// On a machine that cannot keep a display change (a folder where the
// display state's next version is written), the exit names each display it
// could not switch back on and each mode it could not put back, and ends
// with status 1. off.json keeps the display, and the next start switches
// it on.
TEST_F(DisplayOffTest, AnExitThatCouldNotPutEverythingBackSaysSo) {
  const auto refusing = platform::sim_root() / "display-state.json.tmp";
  {
    testing_support::RunningApp app;
    ASSERT_TRUE(app.started());
    ASSERT_EQ(app.call("display_disable", json::Json{{"display", 2}, {"revertSecs", 0}}).json()["ok"], nullptr);
    ASSERT_EQ(app.call("set_mode", json::Json{{"display", 3}, {"mode", 1}, {"revertSecs", 15}}).json()["ok"], nullptr);
    std::filesystem::create_directories(refusing / "kept");
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait_exit(15000), 1);
    EXPECT_EQ(app.stderr_text(),
              "Tessaron could not put display 3 (Orrin F24) back to mode 0: the system could not keep the setting\n"
              "Tessaron could not switch display 2 (Orrin U27) back on: the system could not keep the setting\n");
  }
  EXPECT_EQ(slurp(off_json()), "[\n  {\n    \"id\": 2,\n    \"name\": \"Orrin U27\"\n  }\n]");
  std::filesystem::remove_all(refusing);
  testing_support::RunningApp next;
  ASSERT_TRUE(next.started());
  EXPECT_EQ(next.call("displays_off").json()["ok"], json::Json::array());  // after start-up
  EXPECT_EQ(slurp(off_json()), "[]");
  EXPECT_EQ(next.call("list_displays").json()["ok"].size(), 3u);
}

}  // namespace
