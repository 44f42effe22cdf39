// The simulated system's own handling of the media keys no tap takes.
#include "platform/mac/system_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "audio.h"
#include "platform/mac/display_services.h"
#include "platform/mac/display_services_testing.h"
#include "platform/mac/event_tap.h"
#include "platform/mac/event_tap_testing.h"
#include "platform/mac/osd.h"
#include "platform/mac/osd_testing.h"
#include "platform/sim/sim.h"
#include "support/sim_env.h"

namespace {

namespace tap = platform::event_tap;
namespace osd = platform::osd;

constexpr CGPoint kOnBuiltin{756, 491};
constexpr CGPoint kOn4k{2472, 540};

class SystemKeysTest : public testing_support::SimTest {};

TEST_F(SystemKeysTest, BrightnessKeysStepTheBuiltInPanelAndShowTheIndicator) {
  tap::press(tap::kBrightnessUp, true, 0, kOnBuiltin);
  tap::press(tap::kBrightnessUp, false, 0, kOnBuiltin);
  EXPECT_FLOAT_EQ(*platform::display_services::brightness(1), 13 / 16.0f);  // from 0.75
  EXPECT_THAT(osd::requests(), testing::ElementsAre(osd::Request{4, 1, 500, 1000, 13, 16, false}));

  tap::press(tap::kBrightnessDown, true, 0, kOn4k);  // not the system's to change
  EXPECT_EQ(osd::requests().size(), 1u);
  EXPECT_FALSE(tap::deliveries().back().removed);
}

TEST_F(SystemKeysTest, VolumeKeysStepTheOutputAndMuteToggles) {
  const auto before = audio::level();
  ASSERT_TRUE(before);
  tap::press(tap::kVolumeDown, true, 0, kOn4k);
  const auto lower = audio::level();
  ASSERT_TRUE(lower);
  EXPECT_LT(lower->pct, before->pct);
  EXPECT_EQ(osd::requests().back().image, 3);
  EXPECT_EQ(osd::requests().back().display, 2u);

  tap::press(tap::kMute, true, 0, kOn4k);
  EXPECT_TRUE(audio::level()->muted);
  EXPECT_EQ(osd::requests().back().image, 1);
  tap::press(tap::kMute, true, 0, kOn4k);
  EXPECT_FALSE(audio::level()->muted);

  // Option + volume opens the sound settings on a real system: no change here.
  tap::press(tap::kVolumeUp, true, kCGEventFlagMaskAlternate, kOn4k);
  EXPECT_EQ(audio::level()->pct, lower->pct);
}

// A level the machine could not keep is not shown: the keys change
// nothing and the indicator stays away.
TEST_F(SystemKeysTest, KeysWhoseLevelTheMachineCannotKeepShowNothing) {
  ASSERT_TRUE(audio::level());
  ASSERT_TRUE(platform::display_services::brightness(1));
  for (const char* tmp : {"display-state.json.tmp", "machine.json.tmp"}) {
    std::filesystem::create_directories(platform::sim_root() / tmp / "busy");  // every write of them fails
  }
  const struct {
    uint16_t key;
    CGPoint at;
  } cases[] = {{tap::kBrightnessUp, kOnBuiltin}, {tap::kBrightnessDown, kOnBuiltin}, {tap::kVolumeUp, kOn4k},
               {tap::kVolumeDown, kOn4k},        {tap::kMute, kOn4k}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    tap::press(c.key, true, 0, c.at);
    EXPECT_TRUE(osd::requests().empty());
  }
  EXPECT_FLOAT_EQ(*platform::display_services::brightness(1), 0.75f);
  EXPECT_EQ(audio::level()->pct, 50);
  EXPECT_FALSE(audio::level()->muted);
}

}  // namespace
