// Private system interfaces: loading them once, raw mode lists, display info, the native OSD, full screen.
#include "sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "displays.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/osd.h"
#include "platform/mac/osd_testing.h"
#include "platform/sim/display_server.h"
#include "support/sim_env.h"

namespace {

namespace ds = platform::display_server;
namespace dl = platform::dl;
namespace clk = platform::clock;
using namespace std::chrono_literals;

// Each mode in the tables below is 1x at 60 Hz unless a scale or rate is given. Depth is never set
// here, yet the raw list below reports 8 for each mode it keeps.
constexpr auto mode = [](uint32_t w, uint32_t h, float scale = 1, uint16_t hz = 60) {
  return ds::make_mode(w, h, scale, hz);
};

// Vendor, product and serial are the id plus 100, 200 and 300, so display 2 gets 102, 202 and 302
// and no two displays share them. The current mode defaults to index 0.
ds::Display display(uint32_t id, std::vector<ds::Mode> modes, int32_t current = 0) {
  ds::Display d;
  d.id = id;
  d.vendor = 100 + id;
  d.product = 200 + id;
  d.serial = 300 + id;
  d.modes = std::move(modes);
  d.current = current;
  return d;
}

// Each test runs on the fresh simulated Mac of its SimTest, with HOME and TMPDIR inside it.
class SysTest : public testing_support::SimTest {};

// ---- loading the private functions ----

TEST_F(SysTest, PrivateFunctionsAreLoadedOnceAfterTheFrameworksOpen) {
  // This is the test's first get(), so it opens the frameworks and looks up the functions. The
  // rest of the test checks that later uses reuse this one table.
  const sys::PrivateApi& api = sys::PRIVATE_API.get();
  // Exactly these three frameworks are opened, in this order. The OSD framework is not among them:
  // native_osd loads it on its own.
  EXPECT_EQ(dl::opened(), (std::vector<std::string>{
                              "/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay",
                              "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight",
                              "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices",
                          }));
  std::vector<std::string> names;
  // A function that was not found would carry " (missing)", so the expected list also shows that
  // each lookup succeeded.
  for (const auto& l : dl::lookups()) names.push_back(l.name + (l.found ? "" : " (missing)"));
  // The simulated system offers all of them; the older name of the enable
  // function is looked up only when the newer one is missing.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "CGSGetNumberOfDisplayModes",
                       "CGSGetDisplayModeDescriptionOfLength",
                       "CGSConfigureDisplayMode",
                       "CGSGetCurrentDisplayMode",
                       "CoreDisplay_DisplayCreateInfoDictionary",
                       "IOAVServiceCreateWithService",
                       "IOAVServiceReadI2C",
                       "IOAVServiceWriteI2C",
                       "DisplayServicesGetBrightness",
                       "SLSConfigureDisplayEnabled",
                   }));
  // Each flag follows from the lookups above having found every function its feature needs.
  EXPECT_TRUE(api.has_modes());
  EXPECT_TRUE(api.has_info());
  EXPECT_TRUE(api.has_ddc());

  // Every later use reads the same table.
  ASSERT_TRUE(displays::modes(1));
  // Reading modes and listing displays after the first load must not open or look up anything
  // again, as the unchanged counts below show.
  displays::list();
  EXPECT_EQ(&sys::PRIVATE_API.get(), &api);
  EXPECT_EQ(dl::lookups().size(), names.size());
  EXPECT_EQ(dl::opened().size(), 3u);
  EXPECT_FALSE(sys::AvService::from_proxy(1));
}

// What each display feature answers, one line per feature.
std::vector<std::string> features() {
  // Turns a result into "ok" or its error text, so each feature's line compares as a plain string.
  auto outcome = [](const Result<void>& r) { return r ? std::string("ok") : r.error().fmt(); };
  std::vector<std::string> out;
  // This is display 2 of the default machine. With nothing hidden it lists 13 modes and its
  // current mode is 3.
  auto modes = displays::modes(2);
  out.push_back("modes: " + (modes ? std::to_string(modes->size()) : modes.error().fmt()));
  auto current = sys::current_mode(2);
  out.push_back("current: " + (current ? std::to_string(*current) : std::string("none")));
  out.push_back("name: " + sys::display_info(2).name.value_or("none"));
  Result<void> switched;
  // apply_mode runs as a task on the virtual clock and fills `switched` by reference. `switched`
  // is read only after the clock has moved on, so features() needs clk::use_virtual() first, which
  // the parameterized test calls.
  clk::spawn([&] { switched = displays::apply_mode(2, 0, 0); });
  clk::advance(2s);  // room for every retry
  out.push_back("switch: " + outcome(switched));
  return out;
}

// One case: the symbol to hide, and the four lines features() should then give, in its order:
// modes, current, name, switch.
struct Missing {
  const char* symbol;
  std::vector<std::string> expected;
};

// gtest prints a case with this, so a failing case shows the name of the hidden symbol.
void PrintTo(const Missing& m, std::ostream* os) { *os << m.symbol; }

class MissingFunctionTest : public SysTest, public testing::WithParamInterface<Missing> {};

// The symbol is hidden before this test first uses the private table, so features() sees the
// system without it.
TEST_P(MissingFunctionTest, OnlyItsFeatureFails) {
  clk::use_virtual();
  dl::hide(GetParam().symbol);
  EXPECT_EQ(features(), GetParam().expected);
}

// "nothing" names no real function, so it gives the full baseline. Hiding either mode-list
// function fails only the list. Hiding CGSGetCurrentDisplayMode also fails the switch, which needs
// the current mode.
INSTANTIATE_TEST_SUITE_P(
    Table, MissingFunctionTest,
    testing::Values(
        Missing{"nothing", {"modes: 13", "current: 3", "name: Orrin U27", "switch: ok"}},
        Missing{"CGSGetNumberOfDisplayModes",
                {"modes: not available on this macOS: CGS mode list", "current: 3", "name: Orrin U27", "switch: ok"}},
        Missing{"CGSGetDisplayModeDescriptionOfLength",
                {"modes: not available on this macOS: CGS mode list", "current: 3", "name: Orrin U27", "switch: ok"}},
        Missing{"CGSConfigureDisplayMode",
                {"modes: 13", "current: 3", "name: Orrin U27",
                 "switch: not available on this macOS: CGSConfigureDisplayMode"}},
        Missing{"CGSGetCurrentDisplayMode",
                {"modes: 13", "current: none", "name: Orrin U27", "switch: current mode unknown"}},
        Missing{"CoreDisplay_DisplayCreateInfoDictionary", {"modes: 13", "current: 3", "name: none", "switch: ok"}}),
    [](const testing::TestParamInfo<Missing>& info) {
      // Test names are the symbols with underscores dropped, so
      // CoreDisplay_DisplayCreateInfoDictionary becomes CoreDisplayDisplayCreateInfoDictionary.
      // Since the symbols differ, the names stay unique.
      std::string name = info.param.symbol;
      name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
      return name;
    });

// ---- the raw mode list ----

TEST_F(SysTest, RawModeListDropsImplausibleDescriptionsAndKeepsNumbers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Indices 2, 4, 5, 6 and 7 are implausible: width 0, width 40000, scale 0.25, scale 4.5 and a
  // NaN scale. Index 1 at 0 Hz and index 8 at 32768 x 32768 with scale 4 are both kept.
  ds::set_displays(
      {display(1, {mode(1920, 1080), mode(1440, 900, 2, 0), mode(0, 900), mode(1280, 800, 1.5, 75), mode(40000, 900),
                   mode(800, 600, 0.25f), mode(800, 600, 4.5f), mode(800, 600, nan), mode(32768, 32768, 4)}),
       display(2, {})});
  auto modes = sys::cgs_modes(1);
  ASSERT_TRUE(modes);
  std::vector<std::string> got;
  for (const auto& m : *modes) {
    got.push_back(std::to_string(m.index) + ":" + std::to_string(m.width) + "x" + std::to_string(m.height) + "@" +
                  std::to_string(m.hz) + "/" + std::to_string(m.depth) + "*" + std::to_string(m.scale));
  }
  // Each kept mode keeps its position in the system's list as its index, so the gaps at 2 and at 4
  // to 7 mark the dropped ones.
  EXPECT_EQ(got, (std::vector<std::string>{"0:1920x1080@60/8*1.000000", "1:1440x900@0/8*2.000000",
                                           "3:1280x800@75/8*1.500000", "8:32768x32768@60/8*4.000000"}));
  // A display without modes gives an empty list, not an error.
  EXPECT_TRUE(sys::cgs_modes(2)->empty());
  EXPECT_TRUE(sys::cgs_modes(99)->empty());  // the count call fails: no modes, no error
}

// ---- information dictionary ----

TEST_F(SysTest, DisplayInfoReadsNameAndLocationAndReleasesTheDictionary) {
  auto a = display(1, {mode(800, 600)});
  a.names.emplace();  // an empty product-name dictionary
  a.location = "IOService:/x/y";
  auto b = display(2, {mode(800, 600)});
  b.names = std::vector<std::pair<std::string, std::string>>{{"de_DE", "Bildschirm"}, {"en_US", "Screen"}};
  ds::set_displays({a, b, display(3, {})});
  // The private table is loaded before counting, so objects made while loading it do not count
  // against the reads below.
  sys::PRIVATE_API.get();
  const long live = platform::cf::live_objects();

  auto info = sys::display_info(1);
  // An empty names dictionary gives no name at all rather than an empty one.
  EXPECT_EQ(info.name, std::nullopt);
  EXPECT_EQ(info.location, "IOService:/x/y");
  info = sys::display_info(2);
  EXPECT_EQ(info.name, "Bildschirm");  // the first of the names
  EXPECT_EQ(info.location, std::nullopt);
  info = sys::display_info(3);
  // Display 3 has neither names nor a location. The unknown id 77 gives an empty answer rather
  // than failing.
  EXPECT_FALSE(info.name || info.location);
  EXPECT_FALSE(sys::display_info(77).name);
  // Every dictionary that the four reads obtained has been released again.
  EXPECT_EQ(platform::cf::live_objects(), live);
}

// ---- system on-screen display ----

TEST_F(SysTest, NativeOsdCapsTheLevelAndLoadsItsFrameworkOnce) {
  // Level 20 is capped at 16, the total sent in each request, while 0 passes as 0. The first two
  // arguments come out swapped in the request's first two fields.
  EXPECT_TRUE(sys::native_osd(2, 1, 20));
  EXPECT_TRUE(sys::native_osd(1, 3, 0));
  using R = platform::osd::Request;
  EXPECT_EQ(platform::osd::requests(),
            (std::vector<R>{{1, 2, 500, 1000, 16, 16, false}, {3, 1, 500, 1000, 0, 16, false}}));
  // With no shared manager the call answers false and sends nothing, so the request count stays at
  // two.
  platform::osd::set_shared_manager_nil(true);
  EXPECT_FALSE(sys::native_osd(2, 1, 5));
  EXPECT_EQ(platform::osd::requests().size(), 2u);
  // The three calls opened the OSD framework once, and none of them loaded the display frameworks
  // of the private table.
  EXPECT_EQ(dl::opened(), std::vector<std::string>{"/System/Library/PrivateFrameworks/OSD.framework/OSD"});
}

TEST_F(SysTest, NativeOsdWithoutTheClassAnswersFalse) {
  // Without the class symbol, no request is made at all.
  dl::hide("OBJC_CLASS_$_OSDManager");
  EXPECT_FALSE(sys::native_osd(2, 1, 5));
  EXPECT_TRUE(platform::osd::requests().empty());
}

// ---- full-screen test ----

ds::Window window(double x, double y, double w, double h, int64_t pid = 4242) {
  // The window is owned by pid 4242 unless another is given, a process other than this test's, so
  // by default it counts. Alpha and layer keep the defaults of ds::Window.
  ds::Window win;
  win.owner_pid = pid;
  win.bounds = CGRect{{x, y}, {w, h}};
  return win;
}

TEST_F(SysTest, FullscreenFrontLooksAtTheFrontmostWindowOnTheDisplay) {
  // Display 2 of the default machine: origin (1512, 0), 1920 x 1080 points.
  const auto covering = window(1512, 0, 1920, 1080);
  // Each variant below differs from `covering` in one field, and that field makes the test skip
  // the window.
  auto own = covering;
  own.owner_pid = ::getpid();
  auto clear = covering;
  clear.alpha = 0.0;
  auto raised = covering;
  raised.layer = 25;
  auto no_layer = covering;
  no_layer.layer.reset();
  auto no_bounds = covering;
  no_bounds.bounds.reset();
  struct Case {
    const char* what;
    std::vector<ds::Window> windows;
    bool expected;
  } cases[] = {
      {"another app covers it", {covering}, true},
      {"within a point", {window(1513, -1, 1919, 1079)}, true},
      {"our own window does not count", {own}, false},
      {"a transparent window does not count", {clear}, false},
      {"skipped windows let a later one decide", {own, clear, raised, no_layer, no_bounds, covering}, true},
      {"two points narrower decides false; nothing further back counts",
       {window(1512, 0, 1918, 1080), covering},
       false},
      {"a window on another display is passed over", {window(0, 0, 1512, 982), covering}, true},
      {"no window", {}, false},
  };
  // The first window that is neither skipped nor passed over as lying on another display decides.
  // It must match the display's origin and size within one point in each of x, y, width and
  // height. (1513, -1, 1919, 1079) is off by one in each and passes; width 1918 is off by two and
  // fails.
  for (const Case& c : cases) {
    ds::set_windows(c.windows);
    EXPECT_EQ(sys::fullscreen_front(2), c.expected) << c.what;
  }
  ds::set_windows({covering});
  // When the window list cannot be read, the answer is false even though a covering window is set.
  ds::script("CGWindowListCopyWindowInfo", kCGErrorFailure);
  EXPECT_FALSE(sys::fullscreen_front(2));
}

}  // namespace
