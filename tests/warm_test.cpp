// Colour warmth: applying, storing in warm.json, reading it back and
// restoring it on the online displays.
#include "warm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lib.h"
#include "platform/base/clock.h"
#include "platform/mac/cg_gamma.h"
#include "platform/mac/cg_gamma_testing.h"
#include "platform/sim/display_server.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"
#include "sys.h"

namespace {

namespace cg = platform::cg_gamma;
namespace ds = platform::display_server;
namespace fs = std::filesystem;
using testing_support::put;
using testing_support::slurp;

// Displays of the default machine and their keys.
constexpr uint32_t kBuiltin = 1;
constexpr uint32_t kMonitor4k = 2;
constexpr uint32_t kMonitor1080 = 3;
const std::string kBuiltinKey = "4173-40992-0";
const std::string k4kKey = "20306-9271-16843009";

class WarmTest : public testing_support::SimTest {
 protected:
  fs::path file() const { return env_.home() / "Library/Application Support/Quillhaven/warm.json"; }

  // Red, green and blue maxima the display shows; none without a formula.
  static std::optional<std::vector<float>> maxima(uint32_t display) {
    auto f = cg::formula(display);
    if (!f) return std::nullopt;
    return std::vector<float>{f->red_max, f->green_max, f->blue_max};
  }
  static void expect_maxima(uint32_t display, std::vector<float> want) {
    auto got = maxima(display);
    ASSERT_TRUE(got.has_value());
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ((*got)[i], want[i]) << "channel " << i;
  }
};

TEST_F(WarmTest, SetClampsAppliesAndStores) {
  struct Case {
    float warmth;
    std::vector<float> shown;  // maxima at dim 1
    float stored;              // what get() answers afterwards
  };
  const Case cases[] = {
      {0.5f, {1.0f, 0.85f, 0.7f}, 0.5f},
      {1.7f, {1.0f, 0.7f, 0.4f}, 1.0f},
      {-0.3f, {1.0f, 1.0f, 1.0f}, 0.0f},
      // Too little to keep, but applied as asked.
      {0.004f, {1.0f, 0.9988f, 0.9976f}, 0.0f},
      {0.005f, {1.0f, 0.9985f, 0.997f}, 0.005f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warmth);
    ASSERT_TRUE(warm::set(kMonitor4k, c.warmth).has_value());
    expect_maxima(kMonitor4k, c.shown);
    EXPECT_EQ(warm::get(kMonitor4k), c.stored);
    EXPECT_EQ(warm::load_warmth().count(k4kKey), c.stored > 0 ? 1u : 0u);
  }
  // The dim stays under a new warmth.
  ASSERT_TRUE(sys::set_dim(kBuiltin, 0.5f).has_value());
  ASSERT_TRUE(warm::set(kBuiltin, 1.0f).has_value());
  expect_maxima(kBuiltin, {0.5f, 0.35f, 0.2f});
}

TEST_F(WarmTest, NonFiniteWarmthIsRefusedBeforeAnythingHappens) {
  for (float w : {NAN, INFINITY, -INFINITY}) {
    auto r = warm::set(kMonitor4k, w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), "warmth must be a number");
  }
  EXPECT_FALSE(cg::formula(kMonitor4k).has_value());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WarmTest, FileIsWrittenExactly) {
  // A removal on an empty map still writes the file.
  ASSERT_TRUE(warm::set(kBuiltin, 0.0f).has_value());
  EXPECT_EQ(slurp(file()), "{}");
  ASSERT_TRUE(warm::set(kMonitor4k, 1.0f).has_value());
  ASSERT_TRUE(warm::set(kBuiltin, 0.5f).has_value());
  EXPECT_EQ(slurp(file()), "{\n  \"" + k4kKey + "\": 1.0,\n  \"" + kBuiltinKey + "\": 0.5\n}");
  EXPECT_EQ(testing_support::temp_files_in(file().parent_path()), std::vector<std::string>{});
  // Shortest single-precision text.
  ASSERT_TRUE(warm::set(kBuiltin, 0.3f).has_value());
  EXPECT_NE(slurp(file()).find("\"" + kBuiltinKey + "\": 0.3\n"), std::string::npos) << slurp(file());
}

TEST_F(WarmTest, ReadingTheFile) {
  struct Case {
    const char* text;
    float builtin;  // get(kBuiltin)
  };
  const Case cases[] = {
      {R"({"4173-40992-0": 0.25})", 0.25f},
      {" \n{ \"4173-40992-0\" : 1 , \"x\" : 2e-1 }\n ", 1.0f},
      // As stored, not clamped.
      {R"({"4173-40992-0": 3.5})", 3.5f},
      // A later duplicate replaces the earlier one.
      {R"({"4173-40992-0": 0.25, "4173-40992-0": 0.75})", 0.75f},
      // Anything else makes the whole file empty.
      {R"({"4173-40992-0": 0.25, "x": null})", 0.0f},
      {R"({"4173-40992-0": "0.25"})", 0.0f},
      {R"({"4173-40992-0": 0.25} x)", 0.0f},
      {R"([0.25])", 0.0f},
      {"", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(file(), c.text);
    EXPECT_EQ(warm::get(kBuiltin), c.builtin);
  }
  // The next write keeps only what is written then.
  ASSERT_TRUE(warm::set(kMonitor4k, 0.5f).has_value());
  EXPECT_EQ(slurp(file()), "{\n  \"" + k4kKey + "\": 0.5\n}");
}

TEST_F(WarmTest, RefusedFormulaLeavesTheFileAlone) {
  ASSERT_TRUE(warm::set(kMonitor4k, 0.5f).has_value());
  ds::script("CGSetDisplayTransferByFormula", kCGErrorIllegalArgument);
  auto r = warm::set(kMonitor4k, 1.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "CoreGraphics error 1001");
  EXPECT_EQ(warm::get(kMonitor4k), 0.5f);
}

TEST_F(WarmTest, WithoutDataFolderTheWarmthStaysOnScreen) {
  ::unsetenv("HOME");
  auto r = warm::set(kMonitor4k, 1.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "no data folder");
  expect_maxima(kMonitor4k, {1.0f, 0.7f, 0.4f});
  EXPECT_EQ(warm::get(kMonitor4k), 0.0f);
  warm::restore_all();  // nothing to read, nothing to do
}

TEST_F(WarmTest, RestoreAllAppliesStoredWarmthToOnlineDisplays) {
  // Two monitors with one key share an entry; a key of no online display is skipped.
  auto machine = ds::default_displays();
  machine[2].vendor = machine[1].vendor;
  machine[2].product = machine[1].product;
  machine[2].serial = machine[1].serial;
  ds::set_displays(machine);
  put(file(), "{\"" + k4kKey + "\": 1.0, \"1-2-3\": 0.5}");
  ASSERT_TRUE(sys::set_dim(kMonitor4k, 0.5f).has_value());
  ASSERT_TRUE(sys::set_dim(kBuiltin, 0.5f).has_value());
  // The first display to refuse does not stop the next.
  ds::script("CGSetDisplayTransferByFormula", kCGErrorIllegalArgument);

  warm::restore_all();
  expect_maxima(kMonitor4k, {0.5f, 0.5f, 0.5f});  // refused: as it was
  expect_maxima(kMonitor1080, {1.0f, 0.7f, 0.4f});
  expect_maxima(kBuiltin, {0.5f, 0.5f, 0.5f});  // no entry: untouched
  EXPECT_EQ(warm::get(kMonitor1080), 1.0f);

  warm::restore_all();
  expect_maxima(kMonitor4k, {0.5f, 0.35f, 0.2f});
}

TEST_F(WarmTest, StartUpRestoresStoredWarmth) {
  platform::clock::use_virtual();
  put(file(), "{\"" + k4kKey + "\": 1.0}");
  platform::shell::Options options;
  options.port = 0;
  options.open_browser = false;
  auto app = platform::shell::build({}, lib::context(), options);
  ASSERT_TRUE(app) << app.error();
  ASSERT_FALSE(lib::setup(*app));
  expect_maxima(kMonitor4k, {1.0f, 0.7f, 0.4f});
  EXPECT_FALSE(cg::formula(kBuiltin).has_value());
  // The threads setup started (display and fan-helper watchers, sampler, ...)
  // make their first pass at once: let them finish it and sleep on the
  // virtual clock while this test's machine is still there, or a late one
  // builds a machine in the TMPDIR the test was started with.
  platform::clock::settle();
}

TEST_F(WarmTest, CommandsEndToEnd) {
  {
    testing_support::RunningApp app({"--background"});
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.call("warm_get", json::Json{{"display", kMonitor4k}}).body, R"({"ok":0.0})");
    EXPECT_EQ(app.call("warm_set", json::Json{{"display", kMonitor4k}, {"warmth", 0.3}}).body, R"({"ok":null})");
    EXPECT_EQ(app.call("warm_get", json::Json{{"display", kMonitor4k}}).body, R"({"ok":0.3})");
    EXPECT_EQ(app.call("warm_set", json::Json{{"display", kMonitor4k}}).body,
              R"({"err":"invalid args `warmth` for command `warm_set`: command warm_set missing required key warmth"})");
    EXPECT_EQ(app.call("warm_set", json::Json{{"display", -1}, {"warmth", 0.5}}).body,
              R"({"err":"invalid args `display` for command `warm_set`: invalid value: integer `-1`, expected u32"})");
    EXPECT_EQ(app.call("warm_set", json::Json{{"display", 99}, {"warmth", 0.5}}).body,
              R"({"err":"CoreGraphics error 1001"})");
    EXPECT_EQ(app.call("dim_reset").body, R"({"ok":null})");
  }
  EXPECT_EQ(slurp(file()), "{\n  \"" + k4kKey + "\": 0.3\n}");
  // The next run finds it again.
  testing_support::RunningApp again({"--background"});
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.call("warm_get", json::Json{{"display", kMonitor4k}}).body, R"({"ok":0.3})");
}

}  // namespace
