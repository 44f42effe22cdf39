// Brightness: percent and hardware levels, software dimming through the gamma formula, DDC ramps.
#include "bright.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "displays.h"
#include "platform/base/clock.h"
#include "platform/mac/cg_gamma.h"
#include "platform/mac/cg_gamma_testing.h"
#include "platform/mac/iokit_av.h"
#include "platform/mac/iokit_av_testing.h"
#include "platform/sim/display_server.h"
#include "prefs.h"
#include "support/on_clock.h"
#include "support/sim_env.h"
#include "sys.h"

namespace {

namespace clk = platform::clock;
namespace cg = platform::cg_gamma;
namespace ds = platform::display_server;
namespace io = platform::iokit_av;
using testing_support::on_clock;
using namespace std::chrono_literals;

// Displays of the default machine.
constexpr uint32_t kBuiltin = 1;     // no DDC
constexpr uint32_t kMonitor4k = 2;   // answers DDC, luminance maximum 100
constexpr uint32_t kMonitor1080 = 3; // silent by default
// Service paths the iokit_av simulation keys each monitor by. luminance() and set_monitor_vcp
// address monitors through them.
const std::string k4kLocation = "IOService:/sim/dcpext@1/dp0/display0";
const std::string k1080Location = "IOService:/sim/dcpext@2/hdmi0/display0";

// Every channel has min 0 and gamma 1. Red's max is the dim factor, and green's and blue's are the
// dim times the warmth factors. Full warmth gives 0.7 and 0.4, so at dim 0.5 the channels are 0.5,
// 0.35 and 0.2.
cg::Formula formula(float d, float green, float blue) { return {0, d, 1, 0, green, 1, 0, blue, 1}; }

// The formula a display shows, to within a few units in the last place
// (the factors are computed in single precision).
void expect_shows(uint32_t display, const cg::Formula& want) {
  // Fails the test outright when no formula is set on the display.
  auto got = cg::formula(display);
  ASSERT_TRUE(got.has_value());
  const float g[] = {got->red_min, got->red_max, got->red_gamma, got->green_min, got->green_max,
                     got->green_gamma, got->blue_min, got->blue_max, got->blue_gamma};
  const float w[] = {want.red_min, want.red_max, want.red_gamma, want.green_min, want.green_max,
                     want.green_gamma, want.blue_min, want.blue_max, want.blue_gamma};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(g[i], w[i]) << "value " << i;
}

class GammaTest : public testing_support::SimTest {};

// The cases pin the input handling. Dim is clamped up to 0.05, and a NaN or infinite dim counts as
// 1. Warmth is clamped to [0, 1], and a NaN warmth counts as 0. Each case's expected formula
// reflects both of its values, since the second write keeps the first.
TEST_F(GammaTest, DimAndWarmthShareOneFormula) {
  ASSERT_TRUE(sys::set_warm(kBuiltin, 1.0f).has_value());
  expect_shows(kBuiltin, formula(1.0f, 0.7f, 0.4f));
  ASSERT_TRUE(sys::set_dim(kBuiltin, 0.5f).has_value());
  expect_shows(kBuiltin, formula(0.5f, 0.35f, 0.2f));
  EXPECT_EQ(sys::warm_of(kBuiltin), 1.0f);

  // Out-of-range and non-finite inputs.
  struct Case {
    float dim, warmth;   // written in this order
    cg::Formula shown;
  };
  const std::vector<Case> cases = {
      {0.01f, 0.0f, formula(0.05f, 0.05f, 0.05f)},
      {NAN, 0.0f, formula(1.0f, 1.0f, 1.0f)},
      {-INFINITY, 0.0f, formula(1.0f, 1.0f, 1.0f)},
      {INFINITY, 7.0f, formula(1.0f, 0.7f, 0.4f)},
      {0.5f, -3.0f, formula(0.5f, 0.5f, 0.5f)},
      {0.5f, NAN, formula(0.5f, 0.5f, 0.5f)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sys::set_dim(kMonitor4k, c.dim).has_value());
    ASSERT_TRUE(sys::set_warm(kMonitor4k, c.warmth).has_value());
    SCOPED_TRACE(std::to_string(c.dim) + " " + std::to_string(c.warmth));
    expect_shows(kMonitor4k, c.shown);
  }

  // Restoring forgets both numbers of every display.
  sys::restore_color();
  EXPECT_FALSE(cg::formula(kBuiltin).has_value());
  EXPECT_EQ(sys::warm_of(kBuiltin), 0.0f);
  ASSERT_TRUE(sys::set_warm(kBuiltin, 1.0f).has_value());
  expect_shows(kBuiltin, formula(1.0f, 0.7f, 0.4f));
}

// The scripted error refuses the next formula write. set_warm then fails and warmth stays 0, while
// the earlier dim of 0.5 survives and shows again on the next successful write.
TEST_F(GammaTest, RefusedFormulaKeepsTheStoredPair) {
  ASSERT_TRUE(sys::set_dim(kBuiltin, 0.5f).has_value());
  ds::script("CGSetDisplayTransferByFormula", kCGErrorIllegalArgument);
  auto r = sys::set_warm(kBuiltin, 1.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "CoreGraphics error 1001");
  EXPECT_EQ(sys::warm_of(kBuiltin), 0.0f);
  ASSERT_TRUE(sys::set_warm(kBuiltin, 0.0f).has_value());
  expect_shows(kBuiltin, formula(0.5f, 0.5f, 0.5f));
}

// On the built-in display, apply at 50 % is a software dim of 0.5. A mode switch writes the
// combined dim and warmth formula again.
TEST_F(GammaTest, ModeSwitchPutsTheFormulaBack) {
  clk::use_virtual();
  ASSERT_TRUE(on_clock([] { return bright::apply(kBuiltin, 50, 2); }).has_value());
  ASSERT_TRUE(sys::set_warm(kBuiltin, 1.0f).has_value());
  ASSERT_TRUE(displays::apply_mode(kBuiltin, 1, 0).has_value());
  expect_shows(kBuiltin, formula(0.5f, 0.35f, 0.2f));

  // Neither dimmed nor warm: the switch leaves the transfer alone.
  ds::clear_calls();
  ASSERT_TRUE(displays::apply_mode(kMonitor1080, 1, 0).has_value());
  for (const auto& call : ds::call_texts()) EXPECT_EQ(call.find("CGSetDisplayTransferByFormula"), std::string::npos);
}

class BrightTest : public testing_support::SimTest {
 protected:
  void SetUp() override {
    clk::use_virtual();
    // The 1080p monitor answers here, with a luminance maximum of 255.
    io::set_monitor_behaviour(k1080Location, "answers");
    // Gives the 1080p monitor luminance 128 of a 255 maximum, read through the same VCP code the
    // luminance() helper uses.
    io::set_monitor_vcp(k1080Location, 0x10, {128, 255, true});
  }

  static uint16_t luminance(const std::string& location) { return io::monitor_vcp(location, 0x10)->value; }
};

// In combined mode, 0 to 20 % dims in software from 0.2 to 1.0 (10 gives 0.6) while the luminance
// stays 0. Above 20 the hardware percent is ((p - 20) * 100 + 40) / 80, so 50 gives 38. That
// percent is scaled to the maximum, rounding down: 38 * 255 / 100 gives 96. With two scales, 50 *
// 255 / 100 = 127, which reads back as 49 %.
TEST_F(BrightTest, PercentToHardwareAndBack) {
  struct Case {
    bool combined;
    uint32_t display;
    uint8_t percent;
    std::optional<uint16_t> written;  // luminance; none for software dimming
    float dim;
    bright::Level back;
  };
  const std::vector<Case> cases = {
      // One scale: the lowest fifth dims in software.
      {true, kMonitor4k, 10, 0, 0.6f, {true, 10}},
      {true, kMonitor4k, 0, 0, 0.2f, {true, 0}},
      {true, kMonitor4k, 19, 0, 0.96f, {true, 19}},
      {true, kMonitor4k, 20, 0, 1.0f, {true, 20}},
      {true, kMonitor4k, 21, 1, 1.0f, {true, 21}},
      {true, kMonitor4k, 22, 3, 1.0f, {true, 22}},
      {true, kMonitor4k, 50, 38, 1.0f, {true, 50}},
      {true, kMonitor4k, 100, 100, 1.0f, {true, 100}},
      {true, kMonitor4k, 150, 100, 1.0f, {true, 100}},
      {true, kMonitor4k, 5, 0, 0.4f, {true, 5}},
      // A maximum of 255: the hardware percent scales to it.
      {true, kMonitor1080, 50, 96, 1.0f, {true, 50}},
      {true, kMonitor1080, 22, 7, 1.0f, {true, 22}},
      {true, kMonitor1080, 100, 255, 1.0f, {true, 100}},
      // No DDC: software dimming, never below 20 %.
      {true, kBuiltin, 5, std::nullopt, 0.2f, {false, 20}},
      {true, kBuiltin, 60, std::nullopt, 0.6f, {false, 60}},
      {true, kBuiltin, 100, std::nullopt, 1.0f, {false, 100}},
      // Two scales: the percent is the hardware's, and an earlier software
      // dim is lifted.
      {false, kMonitor4k, 10, 10, 1.0f, {true, 10}},
      {false, kMonitor4k, 0, 0, 1.0f, {true, 0}},
      {false, kMonitor4k, 150, 100, 1.0f, {true, 100}},
      {false, kMonitor1080, 50, 127, 1.0f, {true, 49}},
      {false, kBuiltin, 5, std::nullopt, 0.2f, {false, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.combined ? "combined, " : "") + std::to_string(c.display) + " at " +
                 std::to_string(c.percent));
    if (prefs::get().combined != c.combined) {
      ASSERT_TRUE(prefs::update([&](prefs::Prefs& p) { p.combined = c.combined; }).has_value());
    }
    io::clear_transfers();
    auto r = on_clock([&] { return bright::apply(c.display, c.percent, 2); });
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    if (c.written) {
      EXPECT_EQ(luminance(c.display == kMonitor4k ? k4kLocation : k1080Location), *c.written);
    }
    EXPECT_FLOAT_EQ(bright::dim_of(c.display), c.dim);
    EXPECT_EQ(on_clock([&] { return bright::get(c.display); }), c.back);
  }
}

// Reading back maps the hardware percent, rounded down, onto 20 to 100: 38 of 100 gives 20 + 30.4,
// which is 50. 2 of 300 is under 1 %, so it gives 20. The cached maximum is the last one read.
TEST_F(BrightTest, LuminanceReadBack) {
  struct Case {
    uint16_t value, max;
    uint8_t percent;
  };
  const std::vector<Case> cases = {
      {0, 100, 20}, {1, 100, 21}, {38, 100, 50}, {99, 100, 99}, {100, 100, 100},
      {120, 100, 100},  // above the maximum it reports
      {50, 0, 60},      // a maximum of 0 counts as 100
      {2, 300, 20},     // under 1 % of the maximum
  };
  for (const auto& c : cases) {
    io::set_monitor_vcp(k4kLocation, 0x10, {c.value, c.max, true});
    EXPECT_EQ(on_clock([] { return bright::get(kMonitor4k); }), (bright::Level{true, c.percent}))
        << c.value << " of " << c.max;
  }
  EXPECT_EQ(bright::cached_max(kMonitor4k), 300);
}

// After the first apply, steps with the last argument 1 make one write each and no reads, and they
// leave the gamma formula unset. Step 55 writes (35 * 100 + 40) / 80 = 44.
TEST_F(BrightTest, RampStepsWriteOnceAndLeaveTheFormulaAlone) {
  ASSERT_TRUE(on_clock([] { return bright::apply(kMonitor4k, 40, 2); }).has_value());  // reads the maximum once
  io::clear_transfers();
  ds::clear_calls();
  for (uint8_t p : {45, 50, 55}) ASSERT_TRUE(on_clock([&] { return bright::apply(kMonitor4k, p, 1); }).has_value());
  auto log = io::transfers();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& t : log) EXPECT_TRUE(t.write);
  for (const auto& call : ds::call_texts()) EXPECT_EQ(call.find("CGSetDisplayTransferByFormula"), std::string::npos);
  EXPECT_EQ(luminance(k4kLocation), (35 * 100 + 40) / 80);
}

// A silent monitor gets two request-and-reply attempts. The second request is sent 210 ms after
// the start on the virtual clock. With no known level, the result is 50.
TEST_F(BrightTest, MonitorThatStopsAnswering) {
  // Never answered: the last level is unknown, so 50.
  bright::store_max(kMonitor1080, 0);
  io::set_monitor_behaviour(k1080Location, "silent");
  const auto start = clk::now();
  EXPECT_EQ(on_clock([] { return bright::get(kMonitor1080); }), (bright::Level{true, 50}));
  auto reads = io::transfers();
  ASSERT_EQ(reads.size(), 4u);  // request, reply, and the same once more
  EXPECT_EQ(reads[2].at - start, 10ms + 50ms + 150ms + 10ms);

  // Answered, then gone: the last level, and apply fails without dimming.
  ASSERT_TRUE(on_clock([] { return bright::apply(kMonitor4k, 70, 2); }).has_value());
  io::set_monitor_behaviour(k4kLocation, "io_error", io::kIOReturnError);
  EXPECT_EQ(on_clock([] { return bright::get(kMonitor4k); }), (bright::Level{true, 70}));
  // Five is in the software-dim range, yet the failed hardware write stops the whole apply: no dim
  // is recorded and no formula is set.
  auto r = on_clock([] { return bright::apply(kMonitor4k, 5, 2); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "I/O error 0xe00002bc");
  EXPECT_EQ(bright::dim_of(kMonitor4k), 1.0f);
  EXPECT_FALSE(cg::formula(kMonitor4k).has_value());
}

// When the formula write is refused, dim_of stays 1 and get reports full software brightness.
TEST_F(BrightTest, RefusedSoftwareDimRecordsNothing) {
  ds::script("CGSetDisplayTransferByFormula", kCGErrorFailure);
  auto r = on_clock([] { return bright::apply(kBuiltin, 30, 2); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "the system could not keep the setting");
  EXPECT_EQ(bright::dim_of(kBuiltin), 1.0f);
  EXPECT_EQ(on_clock([] { return bright::get(kBuiltin); }), (bright::Level{false, 100}));

  // forget_dim drops the factors but not the formula.
  ASSERT_TRUE(on_clock([] { return bright::apply(kBuiltin, 30, 2); }).has_value());
  bright::forget_dim();
  EXPECT_EQ(bright::dim_of(kBuiltin), 1.0f);
  expect_shows(kBuiltin, formula(0.3f, 0.3f, 0.3f));
}

}  // namespace
