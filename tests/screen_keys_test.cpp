// The simulated screen's actions for the media keys, Accessibility and
// banners: what a person (or anyone who can reach the screen) may send; and
// its display map following every reconfiguration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/mac/accessibility.h"
#include "platform/mac/accessibility_testing.h"
#include "platform/mac/appkit.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/event_tap.h"
#include "platform/mac/event_tap_testing.h"
#include "platform/mac/on_screen.h"
#include "platform/sim/display_server.h"
#include "platform/sim/screen_hooks.h"
#include "support/sim_env.h"

namespace {

namespace screen = platform::screen;
namespace tap = platform::event_tap;
using screen::Json;

// The constructor calls plug_in before any test body runs, so every test below reaches run_action
// and sections with the on-screen hooks in place.
class ScreenKeysTest : public testing_support::SimTest {
 protected:
  // As the program does where it builds the shell.
  ScreenKeysTest() { platform::on_screen::plug_in(); }
};

TEST_F(ScreenKeysTest, BadBodiesAreRefusedWithAReason) {
  struct Case {
    const char* action;
    const char* body;
    std::optional<std::string> error;
  };
  // Each case pairs an action and its JSON body with the exact refusal text; a type check fails
  // before any lookup, so a string x is refused for its type, while id 7 passes every check and is
  // refused only because no panel has it.
  const Case cases[] = {
      {"media_key", R"({})", "key must be a text"},
      {"media_key", R"({"key": 2})", "key must be a text"},
      {"media_key", R"({"key": "eject"})", "unknown key"},
      {"media_key", R"({"key": "volume_up", "display": "2"})", "display must be a display number"},
      {"media_key", R"({"key": "volume_up", "x": 1})", "x and y must be numbers"},
      {"media_key", R"({"key": "volume_up", "down": 1})", "down must be a boolean"},
      {"media_key", R"({"key": "volume_up", "option": "yes"})", "option must be a boolean"},
      {"accessibility", R"({"trusted": "yes"})", "trusted must be a boolean"},
      {"accessibility", R"({"pane": 1})", "pane must be a boolean"},
      {"appearance", R"({"dark": null})", "dark must be a boolean"},
      {"banner_drag", R"({"id": 0, "x": "1"})", "id, x and y must be numbers"},
      {"banner_drag", R"({"id": 7, "x": 1, "y": 2})", "no such panel"},
  };
  // run_action gives nullopt when the action is taken and the reason otherwise; streaming the body
  // names the failing case.
  for (const Case& c : cases) EXPECT_EQ(screen::run_action(c.action, Json::parse(c.body)), c.error) << c.body;
}

// Display 2 starts at x 1512 and is 1920 by 1080 (see the display map below), so its middle is
// (1512 + 960, 540).
TEST_F(ScreenKeysTest, AWholePressIsADownThenAnUpWithTheModifiersAtTheDisplaysMiddle) {
  ASSERT_EQ(screen::run_action("media_key", Json::parse(R"({"key": "brightness_up", "option": true, "shift": true,
                                                              "display": 2})")),
            std::nullopt);
  // One request makes two deliveries, the press and then the release, with nothing in between.
  const auto d = tap::deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].key, tap::kBrightnessUp);
  EXPECT_TRUE(d[0].down);
  EXPECT_FALSE(d[1].down);
  // Option maps to the Alternate mask and shift to the Shift mask; only the down event's flags are
  // checked here.
  EXPECT_EQ(d[0].flags, kCGEventFlagMaskAlternate | kCGEventFlagMaskShift);
  EXPECT_EQ(d[0].at.x, 1512 + 960);
  EXPECT_EQ(d[0].at.y, 540);
}

TEST_F(ScreenKeysTest, TheScreenSeesTrustPromptsAndThePane) {
  // Before any action the section starts untrusted, with no prompts and the pane closed.
  EXPECT_EQ(screen::sections()["accessibility"], Json::parse(R"({"trusted":false,"prompts":0,"pane_open":false})"));
  ASSERT_EQ(screen::run_action("accessibility", Json::parse(R"({"trusted": true, "pane": true})")), std::nullopt);
  EXPECT_TRUE(platform::accessibility::trusted());
  EXPECT_EQ(screen::sections()["accessibility"], Json::parse(R"({"trusted":true,"prompts":0,"pane_open":true})"));
  // Three displays in the map; index 1 is the one with id 2.
  EXPECT_EQ(screen::sections()["displays"].size(), 3u);
  EXPECT_EQ(screen::sections()["displays"][1], Json::parse(
      R"({"id":2,"name":"Orrin U27","x":1512.0,"y":0.0,"width":1920.0,"height":1080.0,"main":false,"builtin":false})"));
}

// The name the system shows: the English one where there are several, the
// only one in another language, none for a display without a product name.
TEST_F(ScreenKeysTest, TheDisplayMapNamesEachDisplayAsTheSystemDoes) {
  namespace ds = platform::display_server;
  // ds::edit hands over the display list to change; resetting names leaves the display with no
  // name at all.
  ds::edit([](std::vector<ds::Display>& displays) {
    displays[0].names.reset();
    displays[1].names = std::vector<std::pair<std::string, std::string>>{{"ja_JP", "オリン"}, {"en_US", "Orrin U27"}};
    displays[2].names = std::vector<std::pair<std::string, std::string>>{{"ja_JP", "オリン F24"}};
  });
  const Json sections = screen::sections();
  std::vector<std::string> names;
  for (const Json& d : sections["displays"]) names.push_back(d["name"].get<std::string>());
  // The first display has no names, so it shows ""; the second picks en_US over ja_JP; the third
  // keeps its only, Japanese, name.
  EXPECT_THAT(names, testing::ElementsAre("", "Orrin U27", "オリン F24"));
}

TEST_F(ScreenKeysTest, ANewModeOrADisplaySwitchedOffRedrawsTheDisplayMap) {
  // The counter is shared and atomic so the listener can hold its own copy and update it safely.
  auto told = std::make_shared<std::atomic<int>>(0);
  screen::add_listener([told] {
    ++*told;
    return true;
  });
  using ConfigureFn = CGError (*)(CGDisplayConfigRef, uint32_t, int32_t);
  // Looked up by name from the default handle and called through a cast to its expected signature;
  // the test stops here if the symbol is absent.
  auto configure = reinterpret_cast<ConfigureFn>(platform::dl::sym(platform::dl::DEFAULT, "CGSConfigureDisplayMode"));
  ASSERT_NE(configure, nullptr);

  CGDisplayConfigRef config = nullptr;
  ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
  ASSERT_EQ(configure(config, 2, 0), kCGErrorSuccess);
  EXPECT_EQ(*told, 0) << "staged only";
  ASSERT_EQ(CGCompleteDisplayConfiguration(config, kCGConfigureForSession), kCGErrorSuccess);
  // Completing the configuration is what tells listeners, once, and afterwards display 2 reports a
  // width of 3840.
  EXPECT_EQ(*told, 1);
  EXPECT_EQ(screen::sections()["displays"][1]["width"], 3840.0);

  // Cancelled: nothing changed, nothing to draw.
  ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
  ASSERT_EQ(configure(config, 2, 3), kCGErrorSuccess);
  ASSERT_EQ(CGCancelDisplayConfiguration(config), kCGErrorSuccess);
  // A staged change that is cancelled never reaches listeners, so the count stays at 1.
  EXPECT_EQ(*told, 1);

  // SkyLight is opened first so that the default-handle lookup on the next lines can find
  // SLSConfigureDisplayEnabled.
  ASSERT_NE(platform::dl::open("/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight", platform::dl::NOW),
            nullptr);
  using EnableFn = CGError (*)(CGDisplayConfigRef, uint32_t, bool);
  auto enable = reinterpret_cast<EnableFn>(platform::dl::sym(platform::dl::DEFAULT, "SLSConfigureDisplayEnabled"));
  ASSERT_NE(enable, nullptr);
  ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
  ASSERT_EQ(enable(config, 3, false), kCGErrorSuccess);
  ASSERT_EQ(CGCompleteDisplayConfiguration(config, kCGConfigureForSession), kCGErrorSuccess);
  EXPECT_EQ(*told, 2);
  // Switching display 3 off tells listeners a second time and drops it from the map, leaving 2 of
  // the 3 displays.
  EXPECT_EQ(screen::sections()["displays"].size(), 2u);
}

}  // namespace
