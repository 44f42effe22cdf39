// Command operations through the running program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/exe.h"
#include "support/sim_env.h"

namespace {

using json::Json;
using testing_support::RunningApp;

// Fixture for tests that drive the running program over its local HTTP endpoints, sending the
// app's key header with each shell request.
class CommandsTest : public testing_support::SimTest {
 protected:
  // Fetches the shell's state document; the tests read its windows, dock_icon and tray_visible
  // fields.
  Json state(RunningApp& app) {
    return app.request("GET", "/__shell/state", "", {"X-Tessaron-Key: " + app.key()}).json();
  }
  // Returns 1 if the window labelled main is visible and 0 if it is hidden. It returns -1 when no
  // such window is listed, so a missing window is not mistaken for a hidden one.
  int main_shows(RunningApp& app) {
    const Json s = state(app);
    for (const auto& w : s["windows"]) {
      if (w["label"] == "main") return w["visible"].get<bool>() ? 1 : 0;
    }
    return -1;
  }
};

// Started with --background, so the main window begins hidden (0). Setting presence to hidden
// turns off both the dock icon and the tray, shows the main window and writes the new presence to
// prefs.json. A second prefs_set with the same presence, sent after main is closed, must still
// answer ok.
TEST_F(CommandsTest, PrefsSetAppliesAChangedPlacementOnce) {
  RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  // The defaults exactly as prefs_get returns them, in this key order. The last test relies on
  // presence starting as "both".
  EXPECT_EQ(app.call("prefs_get").body,
            R"({"ok":{"autostart":false,"autostart_asked":false,"presence":"both","remember":true,"combined":true,)"
            R"("fan_mode":"auto","fan_profile":"balanced","fan_manual":50,"fan_custom":"50:0,65:25,75:55,85:100"}})");
  EXPECT_EQ(main_shows(app), 0);

  auto r = app.call("prefs_set", Json::parse(R"({"prefs":{"presence":"hidden","remember":false}})"));
  EXPECT_EQ(r.json()["ok"]["presence"], "hidden");
  EXPECT_EQ(r.json()["ok"]["remember"], false);
  auto s = state(app);
  EXPECT_EQ(s["dock_icon"], false);
  EXPECT_EQ(s["tray_visible"], false);
  EXPECT_EQ(main_shows(app), 1);

  // prefs.json sits under the simulated home. The search expects a space after the colon, so it
  // depends on how the file is formatted when written.
  std::ifstream in(env_.home() / "Library/Application Support/Quillhaven/prefs.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"presence\": \"hidden\""), std::string::npos);

  // The same placement again: saved, but the window is not shown again.
  app.request("POST", "/__shell/action", R"({"action":"close","window":"main"})", {"X-Tessaron-Key: " + app.key()});
  ASSERT_TRUE(app.call("prefs_set", Json::parse(R"({"prefs":{"presence":"hidden"}})")).json().contains("ok"));
  EXPECT_EQ(state(app)["dock_icon"], false);
}

// Each malformed body must produce its exact error text. The cases are a missing key, a wrong
// type, 300 (out of range for u8), a variant in the wrong case and a duplicated field.
TEST_F(CommandsTest, PrefsSetArgumentErrors) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  struct Case {
    const char* body;
    const char* err;
  };
  const Case cases[] = {
      {"{}", "invalid args `prefs` for command `prefs_set`: command prefs_set missing required key prefs"},
      {R"({"prefs":5})", "invalid args `prefs` for command `prefs_set`: invalid type: integer `5`, expected struct Prefs"},
      {R"({"prefs":{"fan_manual":300}})",
       "invalid args `prefs` for command `prefs_set`: invalid value: integer `300`, expected u8"},
      {R"({"prefs":{"presence":"Dock"}})",
       "invalid args `prefs` for command `prefs_set`: unknown variant `Dock`, expected one of `both`, `dock`, "
       "`menubar`, `hidden`"},
      {R"({"prefs":{"remember":true,"remember":false}})",
       "invalid args `prefs` for command `prefs_set`: duplicate field `remember`"},
  };
  for (const auto& c : cases) {
    // Posts the raw body instead of using call(), so shapes such as a duplicated key reach the
    // program exactly as written.
    auto r = app.request("POST", "/ipc/prefs_set", c.body, {"X-Tessaron-Key: " + app.key(), "X-Tessaron-Window: main"});
    EXPECT_EQ(r.json()["err"], c.err) << c.body;
  }
  // Nothing was saved by the refusals.
  EXPECT_EQ(app.call("prefs_get").json()["ok"]["presence"], "both");
}

}  // namespace

#include "commands.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/sim/programs.h"
#include "platform/sim/sim.h"

namespace {

class ProbeTest : public testing_support::SimTest {};

// Under the default simulated machine both flags are true and the version is 15.5.
TEST_F(ProbeTest, ReportsWhatTheSystemOffers) {
  auto r = commands::probe();
  EXPECT_TRUE(r.modes);
  EXPECT_TRUE(r.info);
  EXPECT_EQ(r.macos, "15.5");
  // The first 26 characters are exactly {"modes":true,"info":true, which fixes modes as the first
  // key and info as the second.
  EXPECT_EQ(json::dump(commands::to_json(r)).substr(0, 26), R"({"modes":true,"info":true,)");
}

// Hiding the CGSConfigureDisplayMode symbol clears only modes. A missing sw_vers leaves macos
// empty while info stays true.
TEST_F(ProbeTest, MissingPiecesOnlyClearTheirFlags) {
  platform::dl::hide("CGSConfigureDisplayMode");
  platform::programs::set_missing("sw_vers", true);
  auto r = commands::probe();
  EXPECT_FALSE(r.modes);
  EXPECT_TRUE(r.info);
  EXPECT_EQ(r.macos, "");
}

// Whitespace around the machine's os product_version is stripped: "  26.1\n\n" becomes "26.1".
TEST_F(ProbeTest, VersionIsTrimmed) {
  json::Json os;
  os["product_version"] = "  26.1\n\n";
  platform::set_machine_section("os", os);
  EXPECT_EQ(commands::probe().macos, "26.1");
}

}  // namespace

namespace {

class TaskCommandsTest : public testing_support::SimTest {};

// Picks the second display and a mode other than its current one, so a mode change would show up
// in list_displays. The call leaves out revertSecs, must fail on that argument and must leave the
// display list identical.
TEST_F(TaskCommandsTest, ArgumentsAreReadBeforeAnythingRuns) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  const Json before = app.call("list_displays").json()["ok"];
  ASSERT_TRUE(before.is_array());
  const uint32_t id = before[1]["id"];
  const Json modes = app.call("list_modes", Json{{"display", id}}).json()["ok"];
  int32_t other = -1;
  for (const auto& m : modes) {
    // Keeps the last non-current mode. If every mode is current, other stays -1 and the ASSERT_GE
    // below stops the test.
    if (!m["current"].get<bool>()) other = m["id"];
  }
  ASSERT_GE(other, 0);
  auto r = app.call("set_mode", Json{{"display", id}, {"mode", other}});
  EXPECT_EQ(r.json()["err"],
            "invalid args `revertSecs` for command `set_mode`: command set_mode missing required key revertSecs");
  EXPECT_EQ(app.call("list_displays").json()["ok"], before);
}

}  // namespace

namespace {

class FanApplyTest : public testing_support::SimTest {};

// fan_wanted clamps the manual value 250 to 100. Between fan_wanted and save_fan_fields, presence
// is changed through prefs::set. The saved result keeps that Dock presence alongside the four fan
// fields, and prefs::get then returns exactly that result.
TEST_F(FanApplyTest, SavingFanFieldsKeepsAChangeMadeMeanwhile) {
  auto wanted = commands::fan_wanted("manual", "quiet", 250, "40:10,90:100");
  ASSERT_TRUE(wanted) << wanted.error().fmt();
  EXPECT_EQ(wanted->fan_manual, 100);
  // While the daemon was being asked, the user changed another preference.
  prefs::Prefs other = prefs::get();
  other.presence = prefs::Presence::Dock;
  ASSERT_TRUE(prefs::set(other));
  auto saved = commands::save_fan_fields(*wanted);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->presence, prefs::Presence::Dock);
  EXPECT_EQ(saved->fan_mode, "manual");
  EXPECT_EQ(saved->fan_profile, "quiet");
  EXPECT_EQ(saved->fan_manual, 100);
  EXPECT_EQ(saved->fan_custom, "40:10,90:100");
  EXPECT_EQ(prefs::get(), *saved);
}

// The curve "1:2" is refused even in auto mode, where the curve is otherwise unused. The stored
// fan_custom stays the default, so a refusal writes nothing.
TEST_F(FanApplyTest, BadCurveIsRefusedWhateverTheMode) {
  auto wanted = commands::fan_wanted("auto", "balanced", 50, "1:2");
  ASSERT_FALSE(wanted);
  EXPECT_FALSE(wanted.error().fmt().empty());
  EXPECT_EQ(prefs::get().fan_custom, "50:0,65:25,75:55,85:100");
}

}  // namespace
