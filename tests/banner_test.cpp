// The native indicator banner: its look per style, icon and segments, animations and the moving mode.
#include "banner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mac/appkit.h"
#include "platform/mac/appkit_testing.h"
#include "platform/mac/dlfcn.h"

#include "platform/mac/dlfcn_testing.h"

namespace {

namespace ak = platform::appkit;
using ak::Color;
using ak::Rect;
using testing::ElementsAre;

// Pure black and pure white at full opacity. In the look cases they are the ink and lit colours on
// a custom backdrop, and white is the lit colour of a classic panel on the system backdrop.
constexpr Color kBlack{0, 0, 0, 1};
constexpr Color kWhite{1, 1, 1, 1};
// The two label colours at 0.85 alpha, black for the light appearance and white for the dark one.
// The cases use them for the ink on the system backdrop and for the lit segments of the native
// style.
constexpr Color kLabelLight{0, 0, 0, 0.85};
constexpr Color kLabelDark{1, 1, 1, 0.85};

// Baseline every test starts from. In each colour pair, index 0 is the light appearance's colour
// and index 1 the dark one's. lit is the count of lit segments out of the 16 the panel builds.
banner::Params params(uint8_t slot) {
  banner::Params p;
  p.slot = slot;
  p.symbol = "sun.max.fill";
  p.lit = 8;
  // y is measured down from the top of a screen this tall. For a 64-point panel the resting frame
  // y is 982 - 42 - 64 = 876, the value the show log expects.
  p.main_height = 982;
  p.x = 1196;
  p.y = 42;
  p.bg_colors = {0xF2F2F7, 0x1C1C1E};
  p.tint_colors = {0x007AFF, 0x0A84FF};
  return p;
}

// Backdrop kind 0 is the system backdrop, 3 a custom one taken from bg_colors, and 2 a wash of the
// tint at 0.35. Tint kind 0 uses the label colour, 1 the accent (0x007AFF here, which is not an
// entry of tint_colors), and 2 picks from tint_colors by appearance.
TEST(BannerLookTest, ColoursAndOpacitiesOfBothStyles) {
  struct Case {
    const char* what;
    uint8_t slot;
    bool dark;
    uint32_t bg_kind, tint_kind;
    std::array<uint32_t, 2> bg_colors, tint_colors;
    Color ink, lit, unlit;
    std::optional<Color> wash;
  };
  const std::array<uint32_t, 2> bg{0xF2F2F7, 0x1C1C1E};
  const std::array<uint32_t, 2> tint{0xFF0000, 0x00FF00};
  const Case cases[] = {
      {"native, system backdrop: label colour, unlit at 0.22", banner::kNative, false, 0, 0, bg, tint, kLabelLight,
       kLabelLight, {0, 0, 0, 0.22}, std::nullopt},
      {"classic, system backdrop: white on clear", banner::kClassic, false, 0, 0, bg, tint, kLabelLight, kWhite,
       ak::clear(), std::nullopt},
      {"classic, light custom backdrop: black ink, backdrop wash", banner::kClassic, false, 3, 0, bg, tint, kBlack,
       kBlack, ak::clear(), Color{0xF2 / 255.0, 0xF2 / 255.0, 0xF7 / 255.0, 0.85}},
      {"native, dark custom backdrop: white ink", banner::kNative, true, 3, 0, bg, tint, kWhite, kWhite,
       Color{1, 1, 1, 0.22}, Color{0x1C / 255.0, 0x1C / 255.0, 0x1E / 255.0, 0.85}},
      {"custom tint, dark: the dark colour", banner::kNative, true, 0, 2, bg, tint, kLabelDark, {0, 1, 0, 1},
       Color{1, 1, 1, 0.22}, std::nullopt},
      {"accent tint, light", banner::kClassic, false, 0, 1, bg, tint, kLabelLight, ak::rgb(0x007AFF), ak::clear(),
       std::nullopt},
      {"match: a wash of the tint", banner::kNative, false, 2, 2, bg, tint, kLabelLight, {1, 0, 0, 1},
       Color{0, 0, 0, 0.22}, Color{1, 0, 0, 0.35}},
      {"colours wider than 24 bits use their low 24", banner::kClassic, false, 3, 2,
       {0xFFF2F2F7, 0}, {0xFF0000FF, 0}, kBlack, {0, 0, 1, 1}, ak::clear(),
       Color{0xF2 / 255.0, 0xF2 / 255.0, 0xF7 / 255.0, 0.85}},
  };
  // Each case overwrites both colour pairs, so every expectation comes from the case's own bg and
  // tint arrays rather than the baseline's.
  for (const Case& c : cases) {
    banner::Params p = params(c.slot);
    p.bg_kind = c.bg_kind;
    p.tint_kind = c.tint_kind;
    p.bg_colors = c.bg_colors;
    p.tint_colors = c.tint_colors;
    const banner::Look l = banner::look(p, c.dark);
    EXPECT_EQ(l.ink, c.ink) << c.what;
    EXPECT_EQ(l.lit, c.lit) << c.what;
    EXPECT_EQ(l.unlit, c.unlit) << c.what;
    EXPECT_EQ(l.wash, c.wash) << c.what;
  }
}

// The backdrop opacity is clamped to [0, 1] and the icon and bar opacities to [0.1, 1]. Backdrop
// kind 1 sets backdrop_hidden while its alpha still passes through unchanged.
TEST(BannerLookTest, OpacitiesAreClampedAndNoBackdropHidesIt) {
  struct Case {
    double bg, icon, bar;
    uint32_t bg_kind;
    double want_bg, want_icon, want_bar;
    bool hidden;
  };
  const Case cases[] = {
      {1, 1, 1, 0, 1, 1, 1, false},
      {0, 0, 0, 0, 0, 0.1, 0.1, false},  // the icon and bar never vanish
      {2.55, 2.55, 0.5, 3, 1, 1, 0.5, false},
      {0.4, 0.6, 0.7, 1, 0.4, 0.6, 0.7, true},
  };
  for (const Case& c : cases) {
    banner::Params p = params(banner::kNative);
    p.bg_opacity = c.bg;
    p.icon_opacity = c.icon;
    p.bar_opacity = c.bar;
    p.bg_kind = c.bg_kind;
    const banner::Look l = banner::look(p, false);
    EXPECT_DOUBLE_EQ(l.backdrop_alpha, c.want_bg);
    EXPECT_DOUBLE_EQ(l.icon_alpha, c.want_icon);
    EXPECT_DOUBLE_EQ(l.bar_alpha, c.want_bar);
    EXPECT_EQ(l.backdrop_hidden, c.hidden);
  }
}

// Only sun symbols scale with the level: their size is 0.8 + 0.2 * lit / 16 of the style's full
// size (22 native, 92 classic). For example, lit 4 on the classic style gives 0.85 * 92 = 78.2.
// The classic style also drops ".fill" from sun names, while other symbols keep both their name
// and their full size.
TEST(BannerIconTest, DimSunsAreSmallerAndClassicSunsAreOutlined) {
  struct Case {
    const char* symbol;
    uint32_t lit;
    uint8_t slot;
    const char* name;
    double size;
  };
  const Case cases[] = {
      {"sun.min.fill", 4, banner::kNative, "sun.min.fill", 18.7},
      {"sun.min.fill", 4, banner::kClassic, "sun.min", 78.2},
      {"sun.max.fill", 16, banner::kNative, "sun.max.fill", 22},
      {"sun.max.fill", 0, banner::kClassic, "sun.max", 73.6},
      {"speaker.wave.2.fill", 8, banner::kClassic, "speaker.wave.2.fill", 92},
      {"airpods", 1, banner::kNative, "airpods", 22},
  };
  for (const Case& c : cases) {
    const banner::Icon icon = banner::icon_for(c.symbol, c.lit, c.slot);
    EXPECT_EQ(icon.symbol, c.name);
    EXPECT_NEAR(icon.size, c.size, 1e-9) << c.symbol << " " << c.lit;
  }
}

// Native segments at rest are 12.375 wide with a 1-point gap: 16 * 12.375 + 15 = 213, spanning 62
// to 275. Classic segments overlap their neighbours by 1 point: 16 * 10.9375 - 15 = 160, spanning
// 20 to 180. At swell 1 a segment grows 2 points taller and stays centred, so y moves up by 1.
TEST(BannerBarTest, RestAndSwollenSegments) {
  struct Case {
    uint8_t slot;
    int i;
    double swell;
    Rect frame;
  };
  const Case cases[] = {
      {banner::kNative, 0, 0, {62, 30.5, 12.375, 3}},
      {banner::kNative, 15, 0, {262.625, 30.5, 12.375, 3}},  // ends at 275
      {banner::kNative, 0, 1, {57, 29.5, 13, 5}},
      {banner::kNative, 1, 1, {71, 29.5, 13, 5}},
      {banner::kClassic, 0, 0, {20, 21.5, 10.9375, 7}},
      {banner::kClassic, 15, 0, {169.0625, 21.5, 10.9375, 7}},  // ends at 180
      {banner::kClassic, 0, 1, {15, 20.5, 11.5625, 9}},
      {banner::kClassic, 1, 1, {25.5625, 20.5, 11.5625, 9}},
  };
  for (const Case& c : cases) EXPECT_EQ(banner::segment_frame(c.slot, c.i, c.swell), c.frame) << c.i << " " << c.swell;
}

// Clearing the log before each test lets the tests match the whole log, and unhiding afterwards
// undoes any dl::hide a test left in place. The accessors rely on the content view keeping the
// icon at subview 2 and the segment container at subview 3.
class BannerTest : public testing::Test {
 protected:
  void SetUp() override { ak::clear_log(); }
  void TearDown() override { platform::dl::unhide_all(); }
  static ak::Panel* panel(uint8_t slot) { return banner::slot_state(slot).panel; }
  static const ak::View* icon(uint8_t slot) { return panel(slot)->content->subviews[2]; }
  static const std::vector<ak::View*>& segments(uint8_t slot) { return panel(slot)->content->subviews[3]->subviews; }
};

// A first show logs five entries. The panel is created, placed 8 points above its resting frame
// with alpha 0 at once, and then animated down to 876 and to alpha 1 over 0.22 s with an ease-out
// curve.
TEST_F(BannerTest, FirstShowSlidesDownWhileFadingInThenGlides) {
  banner::show(params(banner::kNative));
  const ak::Panel* p = panel(banner::kNative);
  ASSERT_TRUE(p);
  EXPECT_THAT(ak::log(), ElementsAre("panel 0 0,0 306x64", "panel 0 frame 1196,884 306x64 now",
                                     "panel 0 alpha 0 now", "panel 0 frame 1196,876 306x64 0.22 easeOut",
                                     "panel 0 alpha 1 0.22 easeOut"));
  EXPECT_EQ(p->level, 1500);
  EXPECT_EQ(p->collection_behavior, 337u);
  EXPECT_TRUE(p->ignores_mouse);
  EXPECT_TRUE(p->ordered_in);
  EXPECT_EQ(segments(banner::kNative).size(), 16u);

  // Shown already: no slide, straight to the new place.
  ak::clear_log();
  banner::Params next = params(banner::kNative);
  next.x = 100;
  banner::show(next);
  EXPECT_THAT(ak::log(), ElementsAre("panel 0 frame 100,876 306x64 0.22 easeOut", "panel 0 alpha 1 0.22 easeOut"));
}

// With bounce, segments start at their swollen frame on a 0.12 s animation. settle() returns them
// to the rest frame over 0.35 s.
TEST_F(BannerTest, SegmentsIconAndBounce) {
  banner::Params p = params(banner::kNative);
  p.symbol = "sun.min.fill";
  p.lit = 4;
  p.bounce = true;
  banner::show(p);
  EXPECT_EQ(icon(banner::kNative)->symbol, "sun.min.fill");
  EXPECT_NEAR(icon(banner::kNative)->point_size, 18.7, 1e-9);
  EXPECT_DOUBLE_EQ(icon(banner::kNative)->weight, 0.23);
  const auto& segs = segments(banner::kNative);
  EXPECT_EQ(segs[3]->fill, kLabelLight);
  EXPECT_EQ(segs[4]->fill, (Color{0, 0, 0, 0.22}));
  EXPECT_EQ(segs[0]->frame, (Rect{57, 29.5, 13, 5}));  // swollen
  EXPECT_DOUBLE_EQ(segs[0]->anim_secs, 0.12);
  banner::settle(banner::kNative);
  EXPECT_EQ(segs[0]->frame, (Rect{62, 30.5, 12.375, 3}));
  EXPECT_DOUBLE_EQ(segs[0]->anim_secs, 0.35);

  // An unknown symbol keeps the icon it had.
  p.symbol = "no.such.symbol";
  banner::show(p);
  EXPECT_EQ(icon(banner::kNative)->symbol, "sun.min.fill");
}

// Showing one style hides the other: its alpha drops to 0 and its shown flag clears. fade animates
// alpha to 0 but keeps shown, so the next show logs only the frame and alpha steps. close clears
// shown, so the next show slides again with four entries (jump, alpha 0, frame, alpha) and no
// creation, because the panel already exists.
TEST_F(BannerTest, OneStyleAtATimeFadeKeepsShownCloseDoesNot) {
  banner::show(params(banner::kNative));
  banner::show(params(banner::kClassic));
  EXPECT_DOUBLE_EQ(panel(banner::kNative)->alpha, 0);
  EXPECT_FALSE(banner::slot_state(banner::kNative).shown);
  EXPECT_TRUE(banner::slot_state(banner::kClassic).shown);

  ak::clear_log();
  banner::fade(banner::kClassic);
  EXPECT_THAT(ak::log(), ElementsAre("panel 1 alpha 0 0.3 easeOut"));
  EXPECT_TRUE(banner::slot_state(banner::kClassic).shown);
  ak::clear_log();
  banner::show(params(banner::kClassic));  // back from where it stands, no slide
  EXPECT_EQ(ak::log().size(), 2u);

  banner::close(banner::kClassic);
  EXPECT_FALSE(banner::slot_state(banner::kClassic).shown);
  EXPECT_DOUBLE_EQ(panel(banner::kClassic)->alpha, 0);
  ak::clear_log();
  banner::show(params(banner::kClassic));  // slides in again
  EXPECT_EQ(ak::log().size(), 4u);
}

// In moving mode the panel takes mouse input, can be dragged by its background and shows the
// sun.max.fill preview whatever symbol it is given. While it is moving, fade, close and show leave
// its alpha and dragged frame alone. Leaving the mode reports the origin in top-down terms: 982 -
// 700 - 64 = 218.
TEST_F(BannerTest, MovingModeKeepsThePanelAndReportsWhereItWasDragged) {
  EXPECT_EQ(banner::set_moving(params(banner::kNative), false, 0, 0, 982), std::nullopt);  // no slot yet

  banner::Params p = params(banner::kNative);
  p.symbol = "speaker.wave.1.fill";
  p.lit = 2;
  ASSERT_TRUE(banner::set_moving(p, true, 1196, 42, 982));
  ak::Panel* panel_ = panel(banner::kNative);
  EXPECT_EQ(icon(banner::kNative)->symbol, "sun.max.fill");  // the preview
  EXPECT_TRUE(panel_->movable_by_background);
  EXPECT_FALSE(panel_->ignores_mouse);

  ASSERT_TRUE(ak::drag(panel_->id, 500, 700));
  banner::fade(banner::kNative);
  banner::close(banner::kNative);
  EXPECT_DOUBLE_EQ(panel_->alpha, 1);
  banner::show(params(banner::kNative));  // a key step keeps the dragged place
  EXPECT_EQ(panel_->frame, (Rect{500, 700, 306, 64}));

  auto origin = banner::set_moving(p, false, 0, 0, 982);
  ASSERT_TRUE(origin);
  EXPECT_EQ(*origin, std::make_pair(500.0, 218.0));
  EXPECT_TRUE(panel_->ignores_mouse);
  EXPECT_FALSE(ak::drag(panel_->id, 0, 0));
  EXPECT_EQ(banner::set_moving(p, false, 0, 0, 982), std::nullopt);  // not moving any more
}

// A hidden NSPanel class or a failed view creation leaves the slot without a panel. The third
// show, with nothing re-enabled, builds it, so neither failure is remembered. Classic segments
// have a 1-point border.
TEST_F(BannerTest, AMissingClassSkipsTheShowUntilItIsThere) {
  platform::dl::hide("OBJC_CLASS_$_NSPanel");
  banner::show(params(banner::kClassic));
  EXPECT_EQ(panel(banner::kClassic), nullptr);
  platform::dl::unhide_all();

  ak::fail("NSView");
  banner::show(params(banner::kClassic));
  EXPECT_EQ(panel(banner::kClassic), nullptr);

  banner::show(params(banner::kClassic));
  ASSERT_TRUE(panel(banner::kClassic));
  EXPECT_EQ(icon(banner::kClassic)->symbol, "sun.max");
  EXPECT_EQ(segments(banner::kClassic)[0]->border_width, 1);
}

// Without NSAnimationContext the alpha is set at once. Without CAMediaTimingFunction the 0.3 s
// duration remains but no curve is named in the log.
TEST_F(BannerTest, WithoutAnimationContextChangesAreImmediate) {
  platform::dl::hide("OBJC_CLASS_$_NSAnimationContext");
  banner::show(params(banner::kNative));
  const auto log = ak::log();
  EXPECT_EQ(log.back(), "panel 0 alpha 1 now");
  platform::dl::unhide_all();
  platform::dl::hide("OBJC_CLASS_$_CAMediaTimingFunction");
  banner::fade(banner::kNative);
  EXPECT_EQ(ak::log().back(), "panel 0 alpha 0 0.3");
}

}  // namespace
