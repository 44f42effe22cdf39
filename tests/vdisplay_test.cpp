// Virtual displays: creation, size checks, failures, flexible HiDPI mirroring and destroying them.
#include "vdisplay.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "commands.h"
#include "displays.h"
#include "invoke.h"
#include "lib.h"
#include "platform/base/clock.h"
#include "platform/mac/core_foundation.h"
#include "platform/mac/dispatch.h"
#include "platform/mac/dispatch_testing.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/virtual_display.h"
#include "platform/mac/virtual_display_testing.h"
#include "platform/sim/display_server.h"
#include "support/bridge.h"
#include "support/sim_env.h"

namespace {

namespace ds = platform::display_server;
namespace vd = platform::virtual_display;
namespace clk = platform::clock;
using namespace std::chrono_literals;

// The first display the stand-in makes in a process.
constexpr uint32_t kFirst = 0x4001;

// Turns an error into the message text the cases compare against.
std::string error_text(const error::Error& e) { return e.fmt(); }

// One way to fail and the error it gives.
struct FailureCase {
  // Shown in failure messages to name the case.
  const char* what;
  // Switches on a single failure point before create runs.
  std::function<void()> arrange;
  // The exact message the failure must produce.
  const char* error;
};

// Each test runs on the virtual clock against the display server, with displays 1, 2 and 3 online.
// The count of live Core Foundation objects is recorded as the baseline for leak checks.
class VirtualDisplayTest : public testing_support::SimTest {
 protected:
  void SetUp() override {
    clk::use_virtual();
    (void)ds::displays();  // seed the default machine before counting objects
    // Taken after the default machine exists, so its own objects are not counted as leaks.
    baseline_ = platform::cf::live_objects();
  }

  // Names the display "Test <width>" at 60 Hz, with HiDPI on unless stated otherwise.
  static vdisplay::Request request(uint32_t w, uint32_t h, bool hidpi = true) {
    return {"Test " + std::to_string(w), 60, w, h, hidpi};
  }

  // Runs `fn` on a thread of its own and lets its 0.6 s wait pass on the
  // virtual clock.
  template <typename Fn>
  static auto after_wait(Fn fn) {
    // fn runs on a spawned thread. settle lets it reach its 0.6 s wait, the 600 ms advance
    // releases it, and get blocks until set_value has stored the result.
    std::promise<decltype(fn())> done;
    auto result = done.get_future();
    clk::spawn([&] { done.set_value(fn()); });
    clk::settle();
    clk::advance(600ms);
    return result.get();
  }

  static std::vector<uint32_t> online() { return sys::online_displays(); }

  // Collects recorded display-server call texts that contain part, keeping their call order.
  static std::vector<std::string> calls_with(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& c : ds::call_texts())
      if (c.find(part) != std::string::npos) out.push_back(c);
    return out;
  }

  // Every object the program was handed has been released again.
  void expect_nothing_leaked() const { EXPECT_EQ(platform::cf::live_objects(), baseline_); }

  long baseline_ = 0;
};

// HiDPI doubles the maximum pixel size. Physical size uses 218 pixels per inch with HiDPI and 109
// without, so both give the same millimetres per point: 3840 * 25.4 / 218 ≈ 447.4 mm for 1920
// points.
TEST_F(VirtualDisplayTest, CreatesFromTheDescriptorAndJoinsTheOnlineList) {
  ASSERT_EQ(vdisplay::create(request(1920, 1080)), kFirst);
  ASSERT_EQ(vdisplay::create(request(1280, 800, false)), kFirst + 1);

  const auto made = vd::created();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].name, "Test 1920");
  EXPECT_EQ(made[0].queue_label, "app.quillhaven.virtual");
  EXPECT_EQ(made[0].max_pixels_wide, 3840u);
  EXPECT_EQ(made[0].max_pixels_high, 2160u);
  EXPECT_DOUBLE_EQ(made[0].size_mm.width, 3840 * 25.4 / 218);  // about 447.4
  EXPECT_DOUBLE_EQ(made[0].size_mm.height, 2160 * 25.4 / 218);  // about 251.7
  EXPECT_EQ(made[0].vendor, 0x5148u);
  EXPECT_EQ(made[0].product, 1u);
  EXPECT_EQ(made[0].serial, 0xD000u);
  EXPECT_TRUE(made[0].hidpi);
  ASSERT_EQ(made[0].modes.size(), 1u);
  EXPECT_EQ(made[0].modes[0].width, 1920u);
  EXPECT_EQ(made[0].modes[0].height, 1080u);
  EXPECT_EQ(made[0].modes[0].hz, 60);
  // Without HiDPI: one pixel per point, the same physical size per point.
  EXPECT_EQ(made[1].serial, 0xD001u);
  EXPECT_EQ(made[1].max_pixels_wide, 1280u);
  EXPECT_DOUBLE_EQ(made[1].size_mm.width, 1280 * 25.4 / 109);
  EXPECT_FALSE(made[1].hidpi);
  EXPECT_EQ(platform::dispatch::created(),
            (std::vector<std::string>{"app.quillhaven.virtual", "app.quillhaven.virtual"}));

  // New displays are appended after the existing 1, 2 and 3, in creation order.
  EXPECT_EQ(online(), (std::vector<uint32_t>{1, 2, 3, kFirst, kFirst + 1}));
  EXPECT_TRUE(vdisplay::is_ours(kFirst));
  EXPECT_FALSE(vdisplay::is_ours(2));
  const auto modes = displays::modes(kFirst);
  ASSERT_TRUE(modes.has_value());
  // Each virtual display offers two modes. Index 1 is the HiDPI 1920x1080 mode with 3840x2160
  // backing pixels, and it is not current right after creation.
  ASSERT_EQ(modes->size(), 2u);
  EXPECT_EQ(json::dump(displays::serialize_mode((*modes)[1])),
            R"({"id":1,"width":1920,"height":1080,"pixel_width":3840,"pixel_height":2160,"hidpi":true,"hz":60,"depth":8,"current":false})");

  // destroy_all releases the displays in creation order, 16385 then 16386, and removes them from
  // the online list.
  vdisplay::destroy_all();
  EXPECT_EQ(online(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE(vdisplay::is_ours(kFirst));
  EXPECT_EQ(calls_with("CGVirtualDisplay release"),
            (std::vector<std::string>{"CGVirtualDisplay release(16385)", "CGVirtualDisplay release(16386)"}));
  expect_nothing_leaked();
  // The serial follows the registry's length, so it starts over.
  ASSERT_TRUE(vdisplay::create(request(1920, 1080)).has_value());
  EXPECT_EQ(vd::created().back().serial, 0xD000u);
}

// Both sides must lie within 640x480 .. 16384. A failed check happens before any dispatch queue or
// display object is made.
TEST_F(VirtualDisplayTest, SizeOutOfRangeIsRefusedBeforeAnythingIsMade) {
  for (auto [w, h] : {std::pair{639u, 1080u}, {1920u, 479u}, {16385u, 1080u}, {1920u, 16385u}}) {
    auto r = vdisplay::create(request(w, h));
    ASSERT_FALSE(r.has_value()) << w << "x" << h;
    EXPECT_EQ(error_text(r.error()), "size out of range (640x480 .. 16384)");
  }
  EXPECT_TRUE(platform::dispatch::created().empty());
  EXPECT_TRUE(vd::created().empty());
  // The limits themselves are fine.
  EXPECT_TRUE(vdisplay::create(request(640, 480)).has_value());
  EXPECT_TRUE(vdisplay::create(request(16384, 16384, false)).has_value());
}

// Each case fails at a different step: a missing class, no queue, nil from init, an apply failure
// or a zero id. Afterwards nothing is online beyond 1, 2 and 3, and no object stays alive.
TEST_F(VirtualDisplayTest, EachFailureLeavesNoDisplayAndNoObjectBehind) {
  const FailureCase cases[] = {
      {"no descriptor class", [] { platform::dl::hide("OBJC_CLASS_$_CGVirtualDisplayDescriptor"); },
       "not available on this macOS: CGVirtualDisplay"},
      {"no display class", [] { platform::dl::hide("OBJC_CLASS_$_CGVirtualDisplay"); },
       "not available on this macOS: CGVirtualDisplay"},
      {"no mode class", [] { platform::dl::hide("OBJC_CLASS_$_CGVirtualDisplayMode"); },
       "not available on this macOS: CGVirtualDisplay"},
      {"no settings class", [] { platform::dl::hide("OBJC_CLASS_$_CGVirtualDisplaySettings"); },
       "not available on this macOS: CGVirtualDisplay"},
      {"no queue", [] { platform::dispatch::set_refuse(true); }, "dispatch queue"},
      {"init nil", [] { vd::set_init_nil(true); }, "macOS refused to create the virtual display"},
      {"apply fails", [] { vd::set_apply_fails(true); }, "applySettings failed"},
      {"no id", [] { vd::set_zero_id(true); }, "virtual display has no id"},
  };
  for (const FailureCase& c : cases) {
    c.arrange();
    auto r = vdisplay::create(request(1920, 1080));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(error_text(r.error()), c.error) << c.what;
    EXPECT_EQ(online(), (std::vector<uint32_t>{1, 2, 3})) << c.what;
    expect_nothing_leaked();
    // Every switch is cleared before the next case, so only one failure point is active at a time.
    platform::dl::unhide_all();
    platform::dispatch::set_refuse(false);
    vd::reset();
  }
  // Nothing was registered, so the next display still gets the first serial.
  ASSERT_TRUE(vdisplay::create(request(1920, 1080)).has_value());
  EXPECT_EQ(vd::created().back().serial, 0xD000u);
}

// Creates a display named after the requested size, switches it to mode 1, the HiDPI mode, in one
// configuration and mirrors monitor 2 onto it in a second.
TEST_F(VirtualDisplayTest, FlexibleHiDpiSwitchesTheVirtualDisplayAndMirrorsTheMonitorToIt) {
  auto r = after_wait([] { return vdisplay::enable_flexible_hidpi(2, 1920, 1080, 60); });
  ASSERT_EQ(r, kFirst);
  EXPECT_EQ(vd::created().at(0).name, "Tessaron 1920x1080");
  EXPECT_EQ(calls_with("Configure"), (std::vector<std::string>{"CGSConfigureDisplayMode(c1, 16385, 1)",
                                                               "CGConfigureDisplayMirrorOfDisplay(c2, 2, 16385)"}));
  EXPECT_EQ(sys::current_mode(kFirst), 1);
  EXPECT_EQ(ds::find(2)->mirror_of, kFirst);

  // The list marks the display as ours and the monitor as its mirror.
  std::string flags;
  for (const displays::Display& d : displays::list()) {
    flags += std::to_string(d.id) + (d.virtual_display ? " virtual" : "") +
             (d.mirror_of ? " mirrors " + std::to_string(*d.mirror_of) : "") + ";";
  }
  EXPECT_EQ(flags, "1;2 mirrors 16385;3;16385 virtual;");

  // Removing it ends the mirroring first.
  ds::clear_calls();
  // destroy asks every online display whether it mirrors, and ends the mirror on 2 before the
  // virtual display goes.
  ASSERT_TRUE(vdisplay::destroy(kFirst).has_value());
  EXPECT_EQ(calls_with("Mirror"), (std::vector<std::string>{"CGDisplayMirrorsDisplay(1)", "CGDisplayMirrorsDisplay(2)",
                                                            "CGConfigureDisplayMirrorOfDisplay(c3, 2, 0)",
                                                            "CGDisplayMirrorsDisplay(3)",
                                                            "CGDisplayMirrorsDisplay(16385)"}));
  EXPECT_EQ(ds::find(2)->mirror_of, 0u);
  EXPECT_EQ(online(), (std::vector<uint32_t>{1, 2, 3}));
  expect_nothing_leaked();
}

// A failure after creation removes the new display again and leaves monitor 2 unmirrored.
TEST_F(VirtualDisplayTest, FlexibleHiDpiFailuresRemoveTheVirtualDisplayAgain) {
  const FailureCase cases[] = {
      {"no HiDPI mode", [] { vd::set_ignore_hidpi(true); }, "virtual display exposes no HiDPI 1920x1080 mode"},
      {"switch fails", [] { ds::script("CGCompleteDisplayConfiguration", kCGErrorCannotComplete); },
       "CoreGraphics error 1004"},
      {"mirror refused", [] { ds::script("CGConfigureDisplayMirrorOfDisplay", kCGErrorIllegalArgument); },
       "CoreGraphics error 1001"},
  };
  for (const FailureCase& c : cases) {
    c.arrange();
    auto r = after_wait([] { return vdisplay::enable_flexible_hidpi(2, 1920, 1080, 60); });
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(error_text(r.error()), c.error) << c.what;
    EXPECT_EQ(online(), (std::vector<uint32_t>{1, 2, 3})) << c.what;
    EXPECT_EQ(ds::find(2)->mirror_of, 0u) << c.what;
    expect_nothing_leaked();
    vd::reset();
    ds::clear_scripts();
  }
  // A refused mirroring cancels its transaction.
  EXPECT_EQ(calls_with("Cancel").size(), 1u);
}

// destroy rejects ids it did not create. When ending the mirror cannot complete, destroy fails and
// keeps both the registry entry and the mirror.
TEST_F(VirtualDisplayTest, DestroyRefusesOthersAndKeepsTheEntryWhenMirroringCannotEnd) {
  auto r = vdisplay::destroy(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "not a Tessaron virtual display");

  ASSERT_EQ(after_wait([] { return vdisplay::enable_flexible_hidpi(3, 1280, 720, 60); }), kFirst);
  ds::script("CGCompleteDisplayConfiguration", kCGErrorFailure);
  r = vdisplay::destroy(kFirst);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "the system could not keep the setting");
  EXPECT_TRUE(vdisplay::is_ours(kFirst));
  EXPECT_EQ(ds::find(3)->mirror_of, kFirst);

  // At exit everything goes, whatever happened before.
  vdisplay::destroy_all();
  EXPECT_FALSE(vdisplay::is_ours(kFirst));
  EXPECT_EQ(ds::find(3)->mirror_of, 0u);
  EXPECT_EQ(online(), (std::vector<uint32_t>{1, 2, 3}));
}

// With 2 and 3 turned off, the virtual display does not count, so turning off 1 is refused.
// reset_all skips our display even when mode 1 is marked default: it stays on mode 0 and no mode
// switch is issued.
TEST_F(VirtualDisplayTest, OurDisplaysDoNotCountAsAnotherDisplay) {
  ASSERT_TRUE(displays::disable(3, 0).has_value());
  ASSERT_TRUE(displays::disable(2, 0).has_value());
  ASSERT_TRUE(vdisplay::create(request(1920, 1080)).has_value());
  auto r = displays::disable(1, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "cannot turn off the only display");
  // Going back to default modes leaves it alone, even with a default mode
  // that is not its current one.
  ds::edit([](std::vector<ds::Display>& all) { all.back().modes.at(1).is_default = true; });
  ASSERT_TRUE(displays::reset_all().has_value());
  EXPECT_EQ(sys::current_mode(kFirst), 0);
  EXPECT_TRUE(calls_with("CGSConfigureDisplayMode(").empty());
}

// probe follows the availability of the classes, so hiding a single one turns the flag off.
TEST_F(VirtualDisplayTest, ProbeReportsTheClasses) {
  EXPECT_TRUE(commands::probe().virtual_display);
  platform::dl::hide("OBJC_CLASS_$_CGVirtualDisplayDescriptor");
  EXPECT_FALSE(commands::probe().virtual_display);
}

// ---- the two commands ----

class VirtualCommandsTest : public VirtualDisplayTest {
 protected:
  // Runs a main-thread command on a thread of its own, past the 0.6 s wait.
  static std::pair<bool, std::string> run(const std::string& command, const std::string& body) {
    // Goes through the command path, with argument parsing and error text, rather than calling
    // vdisplay directly.
    return after_wait([&] { return testing_support::call_command(command, body); });
  }
};

// The refresh rate is clamped into 24..240, so 300 becomes 240 and 10 becomes 24. The two displays
// receive ids 16385 and 16386 in order.
TEST_F(VirtualCommandsTest, FlexibleHiDpiOnClampsTheRateAndVirtualOffRemoves) {
  EXPECT_EQ(run("flexible_hidpi_on", R"({"display":2,"width":1920,"height":1080,"hz":300})"),
            std::make_pair(true, std::string(R"({"id":16385})")));
  EXPECT_EQ(run("flexible_hidpi_on", R"({"display":3,"width":1280,"height":720,"hz":10})"),
            std::make_pair(true, std::string(R"({"id":16386})")));
  const auto made = vd::created();
  EXPECT_EQ(made.at(0).modes.at(0).hz, 240);
  EXPECT_EQ(made.at(1).modes.at(0).hz, 24);
  // The page names the new displays as they were made.
  const auto listed = testing_support::call_command("list_displays", "{}");
  ASSERT_TRUE(listed.first) << listed.second;
  const auto displays = nlohmann::json::parse(listed.second);
  ASSERT_EQ(displays.size(), 5u);
  EXPECT_EQ(displays[3]["id"], 16385);
  EXPECT_EQ(displays[3]["name"], "Tessaron 1920x1080");
  EXPECT_EQ(displays[4]["name"], "Tessaron 1280x720");

  // A second removal of the same id fails, because the entry left the registry with the first.
  EXPECT_EQ(run("virtual_off", R"({"id":16385})"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(ds::find(2)->mirror_of, 0u);
  EXPECT_EQ(run("virtual_off", R"({"id":16385})"),
            std::make_pair(false, std::string("not a Tessaron virtual display")));
}

TEST_F(VirtualCommandsTest, ExitRemovesEveryVirtualDisplay) {
  EXPECT_EQ(run("flexible_hidpi_on", R"({"display":2,"width":1920,"height":1080,"hz":60})").first, true);
  EXPECT_EQ(run("flexible_hidpi_on", R"({"display":3,"width":1280,"height":720,"hz":60})").first, true);
  // The Exit run event removes every virtual display and ends every mirror.
  lib::on_event(testing_support::bridge_app(), platform::shell::RunEvent::Exit);
  EXPECT_EQ(online(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(ds::find(2)->mirror_of, 0u);
  EXPECT_EQ(ds::find(3)->mirror_of, 0u);
  EXPECT_FALSE(vdisplay::is_ours(kFirst));
}

// Missing keys and an id of -1, which is not a u32, fail in argument parsing. The width of 639
// passes parsing and is refused by the size check. No case creates a display.
TEST_F(VirtualCommandsTest, ArgumentErrors) {
  EXPECT_EQ(run("flexible_hidpi_on", R"({"display":2,"width":1920,"height":1080})"),
            std::make_pair(false, std::string("invalid args `hz` for command `flexible_hidpi_on`: command "
                                              "flexible_hidpi_on missing required key hz")));
  EXPECT_EQ(run("flexible_hidpi_on", R"({"display":2,"width":639,"height":1080,"hz":60})"),
            std::make_pair(false, std::string("size out of range (640x480 .. 16384)")));
  EXPECT_EQ(run("virtual_off", R"({"id":-1})"),
            std::make_pair(false, std::string("invalid args `id` for command `virtual_off`: invalid value: "
                                              "integer `-1`, expected u32")));
  EXPECT_TRUE(vd::created().empty());
}

}  // namespace
