// The on-screen indicator: placement, content, effects, timing per style and the banner's moving mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "banner.h"
#include "keys.h"
#include "platform/base/clock.h"
#include "platform/mac/appkit.h"
#include "platform/mac/appkit_testing.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/osd.h"
#include "platform/mac/osd_testing.h"
#include "support/main_loop.h"
#include "support/sim_env.h"
#include "tray.h"
#include "tray_hud.h"

namespace {

using namespace std::chrono_literals;
namespace clk = platform::clock;
namespace ak = platform::appkit;
using keys::Place;
using testing::ElementsAre;
using tray::Bounds;

// The three displays are given as origin then size; the laptop sits at the origin, the 4K monitor
// to its right and a third display wholly at negative x.
constexpr Bounds kLaptop{0, 0, 1512, 982};
constexpr Bounds k4k{1512, 0, 1920, 1080};
constexpr Bounds kLeft{-1920, 0, 1920, 1080};

// Builds default settings that differ only in place and spot, so each case below changes nothing
// else; the spot defaults to [1000, 0], the same top right that Auto gives the native banner.
keys::Settings placed(Place place, std::array<uint16_t, 2> spot = {1000, 0}) {
  keys::Settings s;
  s.place = place;
  s.spot = spot;
  return s;
}

TEST(IndicatorPlacementTest, StylePlaceAndDisplayToTheTopLeftCorner) {
  enum Style { Native, NativeFullScreen, Classic, Minimal };
  struct Case {
    const char* what;
    Style style;
    keys::Settings settings;
    Bounds display;
    double x, y;
  };
  // With the native banner at 306 by 64, the laptop's auto x is 1512 - 306 - 10 = 1196; on the
  // 300-wide display that would go negative, so the case expects a margin of 10 from the left
  // instead. A full-screen app centres it: (1512 - 306) / 2 = 603.
  const Case cases[] = {
      {"native auto: top right under the menu bar", Native, placed(Place::Auto), kLaptop, 1196, 42},
      {"native auto, full-screen app: centred at the top", NativeFullScreen, placed(Place::Auto), kLaptop, 603, 12},
      {"native auto on a narrow display: 10 from the left", Native, placed(Place::Auto), {0, 0, 300, 600}, 10, 42},
      {"classic auto: bottom centre", Classic, placed(Place::Auto), kLaptop, 656, 662},
      {"minimal auto: bottom centre, 80 above the edge", Minimal, placed(Place::Auto), kLaptop, 606, 858},
      {"native custom [1000, 0]", Native, placed(Place::Custom, {1000, 0}), kLaptop, 1196, 42},
      {"minimal custom [1000, 0]", Minimal, placed(Place::Custom, {1000, 0}), kLaptop, 1202, 42},
      {"custom beyond 1000 counts as 1000", Native, placed(Place::Custom, {5000, 500}), kLaptop, 1196, 430},
      {"native top-left", Native, placed(Place::TopLeft), k4k, 1522, 42},
      {"native center (top)", Native, placed(Place::Center), k4k, 1522 + 797, 42},
      {"native bottom-right on the 4K monitor", Native, placed(Place::BottomRight), k4k, 3116, 916},
      {"classic middle on the 4K monitor", Classic, placed(Place::Middle), k4k, 2372, 411},
      {"classic bottom-left", Classic, placed(Place::BottomLeft), kLaptop, 10, 682},
      {"minimal bottom on the 4K monitor", Minimal, placed(Place::Bottom), k4k, 2322, 936},
      {"minimal right", Minimal, placed(Place::Right), kLaptop, 1202, 42},
      {"native right on a display left of the main one", Native, placed(Place::Right), kLeft, -316, 42},
      {"a full-screen app does not move a placed banner", NativeFullScreen, placed(Place::Right), kLaptop, 1196, 42},
  };
  // Minimal goes through hud_position, while both banner styles go through banner_origin_in with
  // flags for classic and for a full-screen app.
  for (const Case& c : cases) {
    std::pair<double, double> got;
    if (c.style == Minimal) {
      got = tray::hud_position(c.display, c.settings);
    } else {
      got = tray::banner_origin_in(c.display, c.style == Classic, c.settings, c.style == NativeFullScreen);
    }
    EXPECT_EQ(got, std::make_pair(c.x, c.y)) << c.what;
  }
}

TEST(IndicatorPlacementTest, DraggedOriginToSpot) {
  struct Case {
    const char* what;
    Bounds display;
    double x, y;
    banner::Size size;
    std::array<uint16_t, 2> spot;
  };
  const banner::Size native{306, 64}, classic{200, 200};
  // The free area on the 4K monitor is 1594 wide (1920 - 306 - 20), so spot 500 sits 797 in.
  // Positions past either edge clamp to 1000 or 0. On the 326-wide display the free width is zero,
  // which yields 500. On the last display the free height works out to 1000, so half a point down
  // gives 0.5 and rounds up to 1, while x stays 0.
  const Case cases[] = {
      {"top right", kLaptop, 1196, 42, native, {1000, 0}},
      {"middle of the 4K monitor", k4k, 1522 + 797, 42 + 437, native, {500, 500}},
      {"beyond the right and bottom edges", kLaptop, 1500, 2000, native, {1000, 1000}},
      {"left of and above the free area", kLaptop, -40, 0, classic, {0, 0}},
      {"no free width: the middle", {0, 0, 326, 982}, 77, 42, native, {500, 0}},
      {"halves round up", {0, 0, 2326, 1206}, 10 + 0.5, 42 + 0.5, native, {0, 1}},
  };
  // spot_of is the inverse of the Custom placement above: the same origin and display give back
  // the same spot.
  for (const Case& c : cases) EXPECT_EQ(tray::spot_of(c.display, c.x, c.y, c.size), c.spot) << c.what;
}

TEST(IndicatorContentTest, SymbolSegmentsAndBounce) {
  struct Case {
    const char* what;
    std::optional<bool> muted;
    uint8_t pct;
    bool classic;
    std::optional<std::string> worn;
    tray::Indicator want;
  };
  const std::optional<std::string> airpods = "airpods";
  // The cases pin the segment count to pct * 16 / 100, rounded to nearest: 3 gives 0.48, so 0; 4
  // gives 0.64, so 1; 97 gives 15.52, so 16. Brightness switches to the larger sun at 50. Volume
  // switches symbol after 33 and after 66. A worn device replaces the speaker only from 4.
  const Case cases[] = {
      {"brightness 49", {}, 49, false, {}, {"sun.min.fill", 8, false}},
      {"brightness 50", {}, 50, false, {}, {"sun.max.fill", 8, false}},
      {"brightness 100 bounces", {}, 100, false, {}, {"sun.max.fill", 16, true}},
      {"brightness 0 bounces", {}, 0, false, {}, {"sun.min.fill", 0, true}},
      {"brightness 3 and 4", {}, 3, false, {}, {"sun.min.fill", 0, false}},
      {"brightness 4", {}, 4, false, {}, {"sun.min.fill", 1, false}},
      {"brightness 96", {}, 96, false, {}, {"sun.max.fill", 15, false}},
      {"brightness 97", {}, 97, false, {}, {"sun.max.fill", 16, false}},
      {"above 100 counts as 100", {}, 250, false, {}, {"sun.max.fill", 16, true}},
      {"classic never bounces", {}, 100, true, {}, {"sun.max.fill", 16, false}},
      {"muted at 70", true, 70, false, {}, {"speaker.slash.fill", 0, false}},
      {"volume 0", false, 0, false, {}, {"speaker.slash.fill", 0, true}},
      {"volume 33", false, 33, false, {}, {"speaker.wave.1.fill", 5, false}},
      {"volume 34", false, 34, false, {}, {"speaker.wave.2.fill", 5, false}},
      {"volume 66", false, 66, false, {}, {"speaker.wave.2.fill", 11, false}},
      {"volume 67", false, 67, false, {}, {"speaker.wave.3.fill", 11, false}},
      {"worn device below 4: the speaker", false, 3, false, airpods, {"speaker.wave.1.fill", 0, false}},
      {"worn device from 4", false, 4, false, airpods, {"airpods", 1, false}},
  };
  // A bounce is expected only at 0 or 100 and never for classic. A muted output always shows the
  // slashed speaker with no segments, whatever its level.
  for (const Case& c : cases) EXPECT_EQ(tray::indicator_for(c.muted, c.pct, c.classic, c.worn), c.want) << c.what;
}

TEST(IndicatorContentTest, HudPayloadInOrderWithColoursCutTo24Bits) {
  keys::Settings s;
  // Both values lie outside 24 bits; the payload and banner_params must drop the high bits, so
  // 0x1FF0000 becomes #FF0000 and 0xFFFFFFFF becomes #FFFFFF.
  s.colors = {0x1FF0000, 0x0A84FF};  // a hand-edited file
  s.bg_colors = {0xFFFFFFFF, 0xF};
  s.bg = keys::Background::Custom;
  s.bg_opacity = 40;
  EXPECT_EQ(json::dump(tray::hud_payload(true, 70, "Speakers", s)),
            R"({"kind":"volume","pct":70,"muted":true,"label":"Speakers","tint":"auto",)"
            R"("colors":["#FF0000","#0A84FF"],"bg":"custom","bg_colors":["#FFFFFF","#00000F"],"alpha":[40,100,100]})");
  EXPECT_EQ(json::dump(tray::hud_payload(std::nullopt, 5, "", keys::Settings{})),
            R"({"kind":"brightness","pct":5,"muted":false,"label":"","tint":"auto",)"
            R"("colors":["#007AFF","#0A84FF"],"bg":"system","bg_colors":["#F2F2F7","#1C1C1E"],"alpha":[100,100,100]})");
  // The 40 percent opacity turns into 0.4 here, where the JSON payload carries it as the first
  // alpha entry.
  const banner::Params p = tray::banner_params(s, 982);
  EXPECT_EQ(p.tint_colors, (std::array<uint32_t, 2>{0xFF0000, 0x0A84FF}));
  EXPECT_EQ(p.bg_colors, (std::array<uint32_t, 2>{0xFFFFFF, 0xF}));
  EXPECT_DOUBLE_EQ(p.bg_opacity, 0.4);
}

TEST(IndicatorEffectsTest, AChangeIsRecordedOnlyWhenItTook) {
  std::atomic<bool> flag{true};
  std::vector<bool> applied;
  bool works = false;
  auto apply = [&](bool on) {
    applied.push_back(on);
    return works;
  };
  // apply runs only when the wanted value differs from the flag, and the flag follows only a call
  // that returned true. That is why two calls are recorded: the failed one and the retry.
  tray::change_effects(flag, true, apply);  // no change wanted
  EXPECT_TRUE(applied.empty());
  tray::change_effects(flag, false, apply);  // fails: still on
  EXPECT_TRUE(flag);
  works = true;
  tray::change_effects(flag, false, apply);  // tried again
  EXPECT_FALSE(flag);
  tray::change_effects(flag, false, apply);
  EXPECT_THAT(applied, ElementsAre(false, false));
}

// tray::hud with a running event loop, on the virtual clock.
class HudTest : public testing_support::SimTest {
 protected:
  // The virtual clock must be in use before init, so that every timer init starts is driven by
  // pass and not by real time.
  void SetUp() override {
    clk::use_virtual();
    ASSERT_TRUE(tray::init(loop_.app()));
  }
  void set(const std::function<void(keys::Settings&)>& change) {
    keys::Settings s = keys::settings();
    change(s);
    ASSERT_TRUE(keys::set_settings(s));
  }
  // Lets time pass and the posted tasks run.
  void pass(clk::Duration d) {
    clk::advance(d);
    loop_.drain();
  }
  // The slots belong to the main thread.
  banner::SlotState slot(uint8_t s) {
    return loop_.on_main([s] { return banner::slot_state(s); });
  }
  double alpha(uint8_t s) {
    ak::Panel* p = slot(s).panel;
    auto g = ak::lock();
    return p ? p->alpha : -1;
  }
  // banner_move on a clock thread, letting the main thread answer.
  Result<void> move(bool on) {
    // banner_move waits for the main thread, so it runs on a clock thread while the loop is
    // drained here. If it has not returned yet, it is still in its 0.3 s sleep after storing, and
    // 300 ms are passed to finish it.
    std::optional<Result<void>> out;
    clk::spawn([&] { out = tray::banner_move(on); });
    clk::settle();
    loop_.drain();
    clk::settle();
    if (!out) pass(300ms);
    clk::settle();
    loop_.drain();
    return *out;
  }
  testing_support::MainLoop loop_;
};

// The first step at t = 0 and the second at t = 1 s: only the timer of the last step may start the
// fade.
TEST_F(HudTest, BannerStaysUpUntilOneAndAHalfSecondsAfterTheLastStep) {
  tray::hud(2, std::nullopt, 60);
  loop_.drain();
  ASSERT_TRUE(slot(banner::kNative).panel);
  EXPECT_TRUE(slot(banner::kNative).shown);
  {
    ak::Panel* p = slot(banner::kNative).panel;
    auto g = ak::lock();
    // Top right of the 4K monitor, in window coordinates of the main display.
    EXPECT_EQ(p->frame, (ak::Rect{1512 + 10 + 1594, 982 - 42 - 64, 306, 64}));
  }
  pass(1s);
  tray::hud(2, std::nullopt, 66);
  loop_.drain();
  pass(1s);  // the first step's timer ends quietly
  EXPECT_DOUBLE_EQ(alpha(banner::kNative), 1);
  // At t = 2.5 s the fade has begun but the slot is still shown; it closes 300 ms later, and the
  // hud window goes with it.
  pass(500ms);  // 1.5 s after the second step: fading
  EXPECT_DOUBLE_EQ(alpha(banner::kNative), 0);
  EXPECT_TRUE(slot(banner::kNative).shown);
  pass(300ms);
  EXPECT_FALSE(slot(banner::kNative).shown);
  EXPECT_FALSE(loop_.app().window("hud")->visible);
}

TEST_F(HudTest, SystemIndicatorOrAClassicBannerWhenThereIsNone) {
  set([](keys::Settings& s) {
    s.osd = keys::OsdStyle::System;
    s.place = Place::TopLeft;
    s.bg = keys::Background::None;
    s.bg_opacity = 20;
  });
  tray::hud(2, false, 50);
  loop_.drain();
  // For volume at 50 the request carries image 3, display 2, and 8 of 16 segments.
  EXPECT_THAT(platform::osd::requests(), ElementsAre(platform::osd::Request{3, 2, 500, 1000, 8, 16, false}));
  EXPECT_EQ(slot(banner::kClassic).panel, nullptr);
  tray::hud(2, true, 50);
  EXPECT_EQ(platform::osd::requests().back().image, 1);
  EXPECT_EQ(platform::osd::requests().back().filled, 0u);

  // With no shared indicator manager, the hud falls back to the classic banner even though the
  // style is System.
  platform::osd::set_shared_manager_nil(true);
  tray::hud(2, std::nullopt, 100);
  loop_.drain();
  const ak::Panel* p = slot(banner::kClassic).panel;
  ASSERT_TRUE(p);
  auto g = ak::lock();
  // The banner sits bottom centre of the 4K monitor, flipped into main-display coordinates: (1920
  // - 200) / 2 = 860 across, and 982 - (1080 - 320) - 200 down.
  EXPECT_EQ(p->frame, (ak::Rect{1512 + 860, 982 - (1080 - 320) - 200, 200, 200}));  // bottom centre
  const ak::View* backdrop = p->content->subviews[0];
  EXPECT_FALSE(backdrop->hidden);
  EXPECT_DOUBLE_EQ(backdrop->alpha, 1);
  // Level 100 would bounce a native banner; for classic the first segment keeps its resting frame.
  EXPECT_EQ(p->content->subviews[3]->subviews[0]->frame, banner::segment_frame(banner::kClassic, 0, 0));  // no bounce
}

TEST_F(HudTest, MinimalIndicatorMovesFillsAndHidesTheHudWindow) {
  set([](keys::Settings& s) {
    s.osd = keys::OsdStyle::Minimal;
    s.bg = keys::Background::Match;
  });
  tray::hud(2, std::nullopt, 70);
  loop_.drain();
  auto w = *loop_.app().window("hud");
  EXPECT_TRUE(w.visible);
  // On the 4K monitor the minimal window is placed at 810 across and 124 above the bottom edge.
  EXPECT_EQ(std::make_pair(w.x, w.y), std::make_pair(1512 + 810.0, 1080 - 124.0));
  EXPECT_EQ(w.effect, "");  // no vibrancy behind a coloured backdrop
  EXPECT_EQ(w.level, 1500);
  EXPECT_FALSE(tray::HUD_EFFECTS);
  const auto sent = loop_.app().sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().event, "hud");
  EXPECT_EQ(json::parse_strict(sent.back().payload)->value["label"], "Orrin U27");
  pass(1500ms);
  EXPECT_FALSE(loop_.app().window("hud")->visible);
}

TEST_F(HudTest, PreviewShowsHalfBrightnessOnTheMainDisplay) {
  tray::hud_preview();
  const ak::Panel* p = slot(banner::kNative).panel;
  ASSERT_TRUE(p);
  auto g = ak::lock();
  // The preview uses the main display's top right, 1196, whichever display a key last stepped.
  EXPECT_EQ(p->frame.x, 1196);
  EXPECT_EQ(p->content->subviews[2]->symbol, "sun.max.fill");
}

TEST_F(HudTest, DraggedBannerBecomesTheCustomSpotOfTheDisplayUnderItsCentre) {
  EXPECT_TRUE(move(false));  // nothing moving: nothing changes
  EXPECT_EQ(keys::settings().place, Place::Auto);

  ASSERT_TRUE(move(true));
  ak::Panel* p = slot(banner::kNative).panel;
  ASSERT_TRUE(p);
  EXPECT_TRUE(slot(banner::kNative).moving);
  // Dropped in the middle of the 4K monitor's free area.
  ASSERT_TRUE(ak::drag(p->id, 1522 + 797, 982 - (42 + 437) - 64));
  ASSERT_TRUE(move(false));
  EXPECT_EQ(keys::settings().place, Place::Custom);
  EXPECT_EQ(keys::settings().spot, (std::array<uint16_t, 2>{500, 500}));
  EXPECT_FALSE(slot(banner::kNative).moving);
  EXPECT_FALSE(slot(banner::kNative).shown);  // faded, then closed
}

TEST_F(HudTest, MovingModeEndsOnTheSlotThatEnteredItWhateverTheStyleNow) {
  ASSERT_TRUE(move(true));
  set([](keys::Settings& s) { s.osd = keys::OsdStyle::Classic; });
  ASSERT_TRUE(move(false));
  EXPECT_FALSE(slot(banner::kNative).moving);
  EXPECT_EQ(keys::settings().place, Place::Custom);
  // The native banner was never dragged, so its default top-right origin is stored as spot [1000,
  // 0].
  EXPECT_EQ(keys::settings().spot, (std::array<uint16_t, 2>{1000, 0}));
}

TEST_F(HudTest, MovingTheOtherStyleReleasesTheFirstBanner) {
  ASSERT_TRUE(move(true));
  set([](keys::Settings& s) { s.osd = keys::OsdStyle::Classic; });
  ASSERT_TRUE(move(true));
  EXPECT_FALSE(slot(banner::kNative).moving);
  // Entering moving mode for classic must release the native banner and fade it to 0.
  EXPECT_DOUBLE_EQ(alpha(banner::kNative), 0);
  EXPECT_TRUE(slot(banner::kClassic).moving);
  ASSERT_TRUE(move(false));
  EXPECT_FALSE(slot(banner::kClassic).moving);
  EXPECT_EQ(keys::settings().place, Place::Custom);
}

TEST_F(HudTest, TheEndOfADragLeavesANewerBannerUp) {
  ASSERT_TRUE(move(true));
  std::optional<Result<void>> out;
  clk::spawn([&] { out = tray::banner_move(false); });
  clk::settle();
  loop_.drain();
  clk::settle();  // stored, fade posted, sleeping 0.3 s
  loop_.drain();
  // The step arrives while banner_move sleeps after posting its fade, so the end of the drag must
  // leave this newer banner fully visible.
  tray::hud(2, std::nullopt, 40);  // a key step meanwhile
  loop_.drain();
  pass(300ms);
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE(slot(banner::kNative).shown);
  EXPECT_DOUBLE_EQ(alpha(banner::kNative), 1);
}

// There is no SimTest fixture and no tray::init, so banner_move must fail with "no app".
TEST(HudNoAppTest, BannerMoveBeforeStartUp) {
  testing_support::SimEnv env;
  auto r = tray::banner_move(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "no app");
  // The hud has no app to show on, so this call must simply return.
  tray::hud(2, std::nullopt, 50);  // nothing to show on, nothing happens
}

}  // namespace
