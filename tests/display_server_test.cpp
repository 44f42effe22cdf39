// The simulated display server: machine.json seeding, staged mode changes, failures and the call log.
#include "platform/sim/display_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/mac/core_display.h"
#include "platform/mac/core_graphics.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/skylight.h"
#include "platform/mac/skylight_testing.h"
#include "platform/mac/virtual_display.h"
#include "platform/sim/sim.h"
#include "support/sim_env.h"

namespace {

namespace ds = platform::display_server;
namespace dl = platform::dl;
using namespace std::chrono_literals;

using ConfigureFn = CGError (*)(CGDisplayConfigRef, uint32_t, int32_t);
using CurrentFn = CGError (*)(uint32_t, int32_t*);
using DescribeFn = CGError (*)(uint32_t, int32_t, void*, int32_t);
using InfoFn = CFDictionaryRef (*)(uint32_t);

template <typename Fn>
Fn lookup(const char* name) {
  return reinterpret_cast<Fn>(dl::sym(dl::DEFAULT, name));
}

int32_t current_of(uint32_t display) {
  int32_t mode = -1;
  lookup<CurrentFn>("CGSGetCurrentDisplayMode")(display, &mode);
  return mode;
}

class DisplayServerTest : public testing_support::SimTest {};

TEST_F(DisplayServerTest, DefaultMachineHasThreeDisplaysSeededIntoMachineJson) {
  uint32_t ids[32];
  uint32_t count = 0;
  ASSERT_EQ(CGGetOnlineDisplayList(32, ids, &count), kCGErrorSuccess);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(CGDisplayIsBuiltin(1));
  EXPECT_TRUE(CGDisplayIsMain(1));
  EXPECT_FALSE(CGDisplayIsBuiltin(2));
  EXPECT_EQ(CGMainDisplayID(), 1u);

  // The built-in panel runs a HiDPI mode; its bounds are that mode's points.
  CGRect b = CGDisplayBounds(1);
  EXPECT_EQ(b.size.width, 1512);
  EXPECT_EQ(b.size.height, 982);
  EXPECT_EQ(CGDisplayBounds(2).origin.x, 1512);

  // The section is written so a test or a person can edit the machine.
  auto section = platform::machine_section("displays", nullptr);
  ASSERT_TRUE(section.is_array());
  EXPECT_EQ(section.size(), 3u);
  EXPECT_EQ(section[1]["name"], "Orrin U27");

  // The 4K monitor offers several refresh rates of its native size.
  int rates = 0;
  auto uhd = ds::find(2);
  for (const ds::Mode& m : uhd->modes) rates += (m.width == 3840 && m.scale == 1);
  EXPECT_GE(rates, 3);
}

TEST_F(DisplayServerTest, MachineSectionSeedsTheStateAndKeepsOtherKeys) {
  auto section = ds::to_json(ds::default_displays());
  section[2]["ddc"] = {{"answers", false}};
  section.erase(0);
  platform::set_machine_section("displays", section);
  ds::reload();
  auto all = ds::displays();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].id, 3u);
  EXPECT_EQ(all[1].extra.dump(), R"({"ddc":{"answers":false}})");
  EXPECT_EQ(ds::to_json(all)[1]["ddc"], section[1]["ddc"]);

  // An unreadable section gives the default machine.
  platform::set_machine_section("displays", {{{"id", "one"}}});
  ds::reload();
  EXPECT_EQ(ds::displays().size(), 3u);
}

TEST_F(DisplayServerTest, ModeChangesWaitForCompleteAndCancelDropsThem) {
  auto configure = lookup<ConfigureFn>("CGSConfigureDisplayMode");
  ASSERT_NE(configure, nullptr);

  CGDisplayConfigRef config = nullptr;
  ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
  EXPECT_EQ(configure(config, 2, 0), kCGErrorSuccess);
  EXPECT_EQ(current_of(2), 3);  // staged only
  EXPECT_EQ(CGCompleteDisplayConfiguration(config, kCGConfigureForSession), kCGErrorSuccess);
  EXPECT_EQ(current_of(2), 0);
  EXPECT_EQ(CGDisplayBounds(2).size.width, 3840);
  // A finished transaction cannot be used again.
  EXPECT_EQ(configure(config, 2, 3), kCGErrorIllegalArgument);
  EXPECT_EQ(CGCompleteDisplayConfiguration(config, kCGConfigureForSession), kCGErrorIllegalArgument);

  ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
  configure(config, 2, 3);
  EXPECT_EQ(CGCancelDisplayConfiguration(config), kCGErrorSuccess);
  EXPECT_EQ(current_of(2), 0);

  // A mode number the display does not have is refused and stages nothing.
  ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
  EXPECT_EQ(configure(config, 2, 13), kCGErrorIllegalArgument);
  EXPECT_EQ(configure(config, 9, 0), kCGErrorIllegalArgument);
  EXPECT_EQ(CGCompleteDisplayConfiguration(config, kCGConfigureForSession), kCGErrorSuccess);
  EXPECT_EQ(current_of(2), 0);
}

TEST_F(DisplayServerTest, ScriptedFailuresAndTheCallLog) {
  platform::clock::use_virtual();
  auto configure = lookup<ConfigureFn>("CGSConfigureDisplayMode");
  ds::script("CGCompleteDisplayConfiguration", kCGErrorCannotComplete);
  ds::script("CGBeginDisplayConfiguration", kCGErrorFailure);
  ds::clear_calls();

  CGDisplayConfigRef config = nullptr;
  EXPECT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorFailure);
  EXPECT_EQ(config, nullptr);
  platform::clock::advance(150ms);
  ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
  configure(config, 3, 1);
  EXPECT_EQ(CGCompleteDisplayConfiguration(config, kCGConfigureForSession), kCGErrorCannotComplete);
  EXPECT_EQ(current_of(3), 0);  // the failed complete applied nothing

  // A system that reconfigures but still reports an error.
  ds::script("CGCompleteDisplayConfiguration", kCGErrorCannotComplete, 1, true);
  CGBeginDisplayConfiguration(&config);
  configure(config, 3, 1);
  EXPECT_EQ(CGCompleteDisplayConfiguration(config, kCGConfigureForSession), kCGErrorCannotComplete);
  EXPECT_EQ(current_of(3), 1);

  auto calls = ds::calls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(ds::call_texts(), (std::vector<std::string>{
                                  "CGBeginDisplayConfiguration()",
                                  "CGBeginDisplayConfiguration()",
                                  "CGSConfigureDisplayMode(c1, 3, 1)",
                                  "CGCompleteDisplayConfiguration(c1, 1)",
                                  "CGSGetCurrentDisplayMode(3)",
                                  "CGBeginDisplayConfiguration()",
                                  "CGSConfigureDisplayMode(c2, 3, 1)",
                                  "CGCompleteDisplayConfiguration(c2, 1)",
                                  "CGSGetCurrentDisplayMode(3)",
                              }));
  EXPECT_EQ(calls[1].at - calls[0].at, 150ms);

  // Every call can be made to fail, also repeatedly.
  ds::script("CGGetOnlineDisplayList", kCGErrorInvalidConnection, -1);
  uint32_t count = 7;
  EXPECT_EQ(CGGetOnlineDisplayList(32, nullptr, &count), kCGErrorInvalidConnection);
  EXPECT_EQ(CGGetOnlineDisplayList(32, nullptr, &count), kCGErrorInvalidConnection);
  EXPECT_EQ(count, 7u);
  ds::script("CGSGetCurrentDisplayMode", kCGErrorFailure);
  EXPECT_EQ(current_of(3), -1);  // left as it was
}

TEST_F(DisplayServerTest, ModeDescriptionRecordLayout) {
  ds::Mode m;
  m.width = 1440;
  m.height = 900;
  m.depth = 8;
  m.hz = 120;
  m.scale = 2;
  auto rec = platform::skylight::describe_mode(m, 5);
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, rec.data() + at, 4);
    return v;
  };
  uint16_t hz;
  std::memcpy(&hz, rec.data() + 190, 2);
  float scale;
  std::memcpy(&scale, rec.data() + 208, 4);
  EXPECT_EQ(u32(0), 5u);
  EXPECT_EQ(u32(8), 1440u);
  EXPECT_EQ(u32(12), 900u);
  EXPECT_EQ(u32(16), 8u);
  EXPECT_EQ(hz, 120);
  EXPECT_EQ(scale, 2.0f);

  // Through the private function; a short buffer gets the first bytes only.
  auto describe = lookup<DescribeFn>("CGSGetDisplayModeDescriptionOfLength");
  uint8_t buf[212];
  std::memset(buf, 0xee, sizeof buf);
  ASSERT_EQ(describe(1, 0, buf, 16), kCGErrorSuccess);
  EXPECT_EQ(buf[8] | (buf[9] << 8), 1512);
  EXPECT_EQ(buf[16], 0xee);
  EXPECT_EQ(describe(1, 12, buf, 212), kCGErrorIllegalArgument);
}

TEST_F(DisplayServerTest, PrivateSymbolsAppearWhenTheirFrameworkIsOpenedAndCanBeHidden) {
  EXPECT_EQ(dl::sym(dl::DEFAULT, "CoreDisplay_DisplayCreateInfoDictionary"), nullptr);
  ASSERT_NE(dl::open(platform::core_display::kImage, dl::NOW), nullptr);
  auto info = lookup<InfoFn>("CoreDisplay_DisplayCreateInfoDictionary");
  ASSERT_NE(info, nullptr);

  long live = platform::cf::live_objects();
  CFDictionaryRef dict = info(2);
  auto names = static_cast<CFDictionaryRef>(CFDictionaryGetValue(dict, CFSTR("DisplayProductName")));
  ASSERT_EQ(CFDictionaryGetCount(names), 1);
  EXPECT_EQ(platform::cf::text(static_cast<CFStringRef>(CFDictionaryGetValue(names, CFSTR("en_US")))), "Orrin U27");
  EXPECT_EQ(platform::cf::text(static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("IODisplayLocation")))),
            "IOService:/sim/dcpext@1/dp0/display0");
  CFRelease(dict);
  EXPECT_EQ(platform::cf::live_objects(), live);
  EXPECT_EQ(info(77), nullptr);

  dl::hide("CGSConfigureDisplayMode");
  EXPECT_EQ(dl::sym(dl::DEFAULT, "CGSConfigureDisplayMode"), nullptr);
  EXPECT_NE(dl::sym(dl::DEFAULT, "CGSGetCurrentDisplayMode"), nullptr);
  dl::hide(platform::core_display::kImage);
  EXPECT_EQ(dl::open(platform::core_display::kImage, dl::NOW), nullptr);
  EXPECT_EQ(dl::open("/System/Library/PrivateFrameworks/Nothing.framework/Nothing", dl::NOW), nullptr);
}

TEST_F(DisplayServerTest, WindowListAndListeners) {
  ds::Window w;
  w.owner_pid = 42;
  w.bounds = CGRect{{10, 20}, {300, 200}};
  ds::Window no_layer;
  no_layer.layer.reset();
  ds::set_windows({w, no_layer});

  CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                               kCGNullWindowID);
  EXPECT_EQ(CFArrayGetCount(list), 2);
  auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, 0));
  int32_t pid = 0;
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(first, kCGWindowOwnerPID)),
                               kCFNumberSInt32Type, &pid));
  EXPECT_EQ(pid, 42);
  auto bounds = static_cast<CFDictionaryRef>(CFDictionaryGetValue(first, kCGWindowBounds));
  double width = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(bounds, CFSTR("Width"))), kCFNumberDoubleType, &width);
  EXPECT_EQ(width, 300);
  auto second = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, 1));
  EXPECT_EQ(CFDictionaryGetValue(second, kCGWindowLayer), nullptr);
  CFRelease(list);

  // Other stand-ins hear of every display a completed transaction changed.
  std::vector<uint32_t> heard;
  ds::on_change([&](uint32_t d) { heard.push_back(d); });
  CGDisplayConfigRef config;
  CGBeginDisplayConfiguration(&config);
  ds::stage(config, 3, [](std::vector<ds::Display>& all) { all[2].mirror_of = 2; });
  EXPECT_EQ(CGDisplayMirrorsDisplay(3), 0u);
  CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
  EXPECT_EQ(CGDisplayMirrorsDisplay(3), 2u);
  EXPECT_EQ(heard, std::vector<uint32_t>{3});
}

// Whichever stand-in changes the set of displays or how they are laid out,
// everyone watching hears of it, as of a reconfiguration on a Mac; what is
// no reconfiguration (the built-in brightness, a name) tells nobody.
TEST_F(DisplayServerTest, ListenersHearOfEveryEditThatReconfiguresADisplay) {
  auto heard = std::make_shared<std::vector<uint32_t>>();
  ds::on_change([heard](uint32_t d) { heard->push_back(d); });
  struct Case {
    const char* what;
    std::function<void(std::vector<ds::Display>&)> edit;
    std::vector<uint32_t> told;
  };
  const std::vector<Case> cases = {
      {"a display added", [](auto& all) { all.push_back(all[2]); all.back().id = 9; all.back().x += 1920; }, {9}},
      {"a display removed", [](auto& all) { all.pop_back(); }, {9}},
      {"moved", [](auto& all) { all[1].y = -1080; }, {2}},
      {"another mode", [](auto& all) { all[2].current = 2; }, {3}},
      {"another mode list", [](auto& all) { all[2].modes.pop_back(); }, {3}},
      {"mirroring", [](auto& all) { all[2].mirror_of = 2; }, {3}},
      {"another main display", [](auto& all) { all[0].main = false; all[1].main = true; }, {1, 2}},
      {"removed with its mirror", [](auto& all) { all.erase(all.begin() + 1); all[1].mirror_of = 0; }, {2, 3}},
      {"the built-in brightness", [](auto& all) { all[0].extra["brightness"] = 0.25; }, {}},
      {"a name", [](auto& all) { all[0].names = std::nullopt; }, {}},
      {"nothing", [](auto&) {}, {}},
  };
  for (const Case& c : cases) {
    heard->clear();
    ds::edit(c.edit);
    EXPECT_EQ(*heard, c.told) << c.what;
  }

  // A listener may read the server: it is told outside the server's lock.
  std::vector<size_t> counts;
  ds::on_change([&counts](uint32_t) { counts.push_back(ds::displays().size()); });
  ds::edit([](auto& all) { all.clear(); });
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0}));
}

// The virtual display stand-in changes the server with edit(): its coming
// and its going are heard.
TEST_F(DisplayServerTest, AVirtualDisplayIsHeardComingAndGoing) {
  namespace vd = platform::virtual_display;
  auto heard = std::make_shared<std::vector<uint32_t>>();
  ds::on_change([heard](uint32_t d) { heard->push_back(d); });
  auto* descriptor = new vd::CGVirtualDisplayDescriptor;
  descriptor->setName("Orrin F24");
  vd::CGVirtualDisplay* display = (new vd::CGVirtualDisplay)->initWithDescriptor(descriptor);
  CFRelease(descriptor);
  ASSERT_NE(display, nullptr);
  const uint32_t id = display->displayID();
  EXPECT_EQ(*heard, std::vector<uint32_t>{id});
  EXPECT_EQ(ds::displays().size(), 4u);

  CFRelease(display);
  EXPECT_EQ(*heard, (std::vector<uint32_t>{id, id}));
  EXPECT_EQ(ds::displays().size(), 3u);
}

}  // namespace
