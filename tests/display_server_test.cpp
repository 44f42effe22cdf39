// The simulated display server: machine.json seeding, staged mode changes, failures and the call log.
#include "platform/sim/display_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/mac/core_display.h"
#include "platform/mac/core_graphics.h"
#include "platform/mac/display_enable_testing.h"
#include "platform/mac/display_services_testing.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/skylight.h"
#include "platform/mac/skylight_testing.h"
#include "platform/mac/virtual_display.h"
#include "platform/sim/sim.h"
#include "support/files.h"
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

// ---- what the machine keeps after a program ends ----

using EnableFn = CGError (*)(CGDisplayConfigRef, uint32_t, bool);

// One configuration transaction holding `stage`; its complete's result.
CGError configure(const std::function<void(CGDisplayConfigRef)>& stage) {
  CGDisplayConfigRef config = nullptr;
  if (CGError rc = CGBeginDisplayConfiguration(&config); rc != kCGErrorSuccess) return rc;
  stage(config);
  return CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
}

std::vector<uint32_t> online() {
  uint32_t ids[32];
  uint32_t n = 0;
  CGGetOnlineDisplayList(32, ids, &n);
  return {ids, ids + n};
}

// Runs `fn` in a child process that then ends as `how` says: "exits"
// (normally, without any clean-up of its own) or "killed" (SIGKILL).
void in_another_process(const std::string& how, const std::function<void()>& fn) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fn();
    if (how == "killed") ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

std::filesystem::path kept_file() { return platform::sim_root() / "display-state.json"; }

// A program switches modes, a display off, another into mirroring, the
// built-in brightness, and makes a virtual display that a physical one
// mirrors; then its process ends. The machine keeps what a Mac keeps and
// nothing of what died with the process, however the process ended.
TEST_F(DisplayServerTest, WhatAMacKeepsOutlivesTheProcessAndWhatDiesWithItGoes) {
  namespace vd = platform::virtual_display;
  for (const std::string how : {"exits", "killed"}) {
    SCOPED_TRACE(how);
    std::filesystem::remove(kept_file());
    ASSERT_EQ(online(), (std::vector<uint32_t>{1, 2, 3}));  // a fresh machine again
    in_another_process(how, [] {
      auto configure_mode = lookup<ConfigureFn>("CGSConfigureDisplayMode");
      auto enable = lookup<EnableFn>("SLSConfigureDisplayEnabled");
      configure([&](CGDisplayConfigRef c) { configure_mode(c, 3, 2); });
      configure([&](CGDisplayConfigRef c) { enable(c, 2, false); });
      platform::display_services::set_brightness(1, 0.3f);
      auto* descriptor = new vd::CGVirtualDisplayDescriptor;
      descriptor->setName("Tessaron 1920x1080");
      vd::CGVirtualDisplay* virt = (new vd::CGVirtualDisplay)->initWithDescriptor(descriptor);
      CFRelease(descriptor);
      const uint32_t v = virt->displayID();
      configure([&](CGDisplayConfigRef c) { CGConfigureDisplayMirrorOfDisplay(c, 1, v); });
      if (CGDisplayMirrorsDisplay(1) != v) ::_exit(3);
      // Left as a program killed would leave it: the virtual display is
      // never released.
    });
    EXPECT_EQ(current_of(3), 2);
    EXPECT_EQ(online(), (std::vector<uint32_t>{1, 3}));
    EXPECT_FALSE(platform::display_enable::is_enabled(*ds::find(2)));
    EXPECT_FLOAT_EQ(*platform::display_services::brightness(1), 0.3f);
    EXPECT_EQ(ds::displays().size(), 3u);  // no virtual display
    EXPECT_EQ(CGDisplayMirrorsDisplay(1), 0u);

    // Mirroring between physical displays is kept too.
    in_another_process(how, [] { configure([](CGDisplayConfigRef c) { CGConfigureDisplayMirrorOfDisplay(c, 3, 1); }); });
    EXPECT_EQ(CGDisplayMirrorsDisplay(3), 1u);
  }
  // Only what changed is written; the rest is as machine.json says.
  const auto kept = nlohmann::ordered_json::parse(testing_support::slurp(kept_file()));
  EXPECT_EQ(kept["displays"][0].dump(),
            R"({"id":3,"vendor":20306,"product":9302,"serial":808464432,"current":2,"mode":[1680,1050,1.0,60],)"
            R"("enabled":true,"mirror_of":1})");
  EXPECT_EQ(kept["displays"].size(), 3u);
}

// A process that still holds an older view changes one display while
// another process changed another: neither change is lost, and each
// process sees the other's.
TEST_F(DisplayServerTest, TwoProcessesNeverLoseEachOthersChanges) {
  auto configure_mode = lookup<ConfigureFn>("CGSConfigureDisplayMode");
  auto heard = std::make_shared<std::vector<uint32_t>>();
  ds::on_change([heard](uint32_t d) { heard->push_back(d); });
  ASSERT_EQ(current_of(3), 0);  // this process has its view
  in_another_process("exits", [] {
    auto enable = lookup<EnableFn>("SLSConfigureDisplayEnabled");
    configure([&](CGDisplayConfigRef c) { enable(c, 2, false); });
    configure([&](CGDisplayConfigRef c) { lookup<ConfigureFn>("CGSConfigureDisplayMode")(c, 3, 4); });
  });
  ASSERT_EQ(configure([&](CGDisplayConfigRef c) { configure_mode(c, 2, 6); }), kCGErrorSuccess);
  EXPECT_EQ(current_of(2), 6);
  EXPECT_EQ(current_of(3), 4);
  EXPECT_EQ(online(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(*heard, (std::vector<uint32_t>{2, 3, 2}));  // the other's changes, then this one's

  in_another_process("exits", [] {
    if (current_of(2) != 6 || current_of(3) != 4) ::_exit(3);
    if (platform::display_enable::is_enabled(*ds::find(2))) ::_exit(4);
  });
}

// What another process changed is found by whichever call looks first, and
// a query's caller may hold a lock of its own that a listener takes (the
// shell reads its screen under its own lock, and its listener publishes the
// screen): the listeners hear of it from the server's own thread once that
// lock is let go, never from inside the query. A change a listener makes
// itself is heard after that listener has returned.
TEST_F(DisplayServerTest, AChangeOfAnotherProcessIsNeverToldFromInsideAQuery) {
  platform::clock::use_virtual();
  struct Watch {
    std::mutex callers_lock;  // held by the test around each query
    std::atomic<bool> held{false};
    std::thread::id caller;
    std::atomic<int> told_inside{0};
    std::vector<uint32_t> heard;  // under callers_lock
  };
  auto w = std::make_shared<Watch>();
  w->caller = std::this_thread::get_id();
  ds::on_change([w](uint32_t d) {
    // Called by the thread that holds the lock, taking it would deadlock.
    if (w->held && std::this_thread::get_id() == w->caller) {
      ++w->told_inside;
      return;
    }
    std::lock_guard<std::mutex> g(w->callers_lock);
    w->heard.push_back(d);
  });
  ASSERT_EQ(current_of(3), 0);  // this process has its view

  struct Case {
    const char* query;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"CGDisplayBounds", [] { (void)CGDisplayBounds(3); }},
      {"CGGetOnlineDisplayList", [] { (void)online(); }},
      {"CGMainDisplayID", [] { (void)CGMainDisplayID(); }},
      {"CGSGetCurrentDisplayMode", [] { (void)current_of(3); }},
      {"a transaction begun and cancelled",
       [] {
         CGDisplayConfigRef config = nullptr;
         ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
         ASSERT_EQ(CGCancelDisplayConfiguration(config), kCGErrorSuccess);
       }},
      {"find", [] { (void)ds::find(3); }},
      {"displays", [] { (void)ds::displays(); }},
      {"look", [] { ds::look([](const std::vector<ds::Display>&) {}); }},
  };
  int32_t mode = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    mode = mode % 4 + 1;
    in_another_process("exits", [mode] {
      configure([&](CGDisplayConfigRef config) { lookup<ConfigureFn>("CGSConfigureDisplayMode")(config, 3, mode); });
    });
    {
      std::lock_guard<std::mutex> g(w->callers_lock);
      w->held = true;
      c.run();
      w->held = false;
      EXPECT_EQ(w->heard, std::vector<uint32_t>{});
    }
    platform::clock::settle();
    std::lock_guard<std::mutex> g(w->callers_lock);
    EXPECT_EQ(w->heard, std::vector<uint32_t>{3});
    EXPECT_EQ(w->told_inside, 0);
    w->heard.clear();
    w->told_inside = 0;
  }
  EXPECT_EQ(current_of(3), mode);

  // A listener that moves display 2 when it hears of display 3.
  ds::on_change([](uint32_t d) {
    if (d == 3) {
      ASSERT_TRUE(ds::edit([](std::vector<ds::Display>& all) { all[1].y -= 10; }));
    }
  });
  in_another_process("exits", [] {
    configure([](CGDisplayConfigRef config) { lookup<ConfigureFn>("CGSConfigureDisplayMode")(config, 3, 0); });
  });
  EXPECT_EQ(current_of(3), 0);
  platform::clock::settle();
  EXPECT_EQ(CGDisplayBounds(2).origin.y, -10);
  std::lock_guard<std::mutex> g(w->callers_lock);
  EXPECT_EQ(w->heard, (std::vector<uint32_t>{3, 2}));
}

// A change the machine cannot write is refused, not half made: the
// complete answers kCGErrorFailure and the display stays as it was.
TEST_F(DisplayServerTest, AChangeTheMachineCannotKeepIsRefused) {
  auto configure_mode = lookup<ConfigureFn>("CGSConfigureDisplayMode");
  auto heard = std::make_shared<std::vector<uint32_t>>();
  ds::on_change([heard](uint32_t d) { heard->push_back(d); });
  std::filesystem::create_directories(platform::sim_root() / "display-state.json.tmp" / "busy");
  EXPECT_EQ(configure([&](CGDisplayConfigRef c) { configure_mode(c, 3, 2); }), kCGErrorFailure);
  EXPECT_EQ(current_of(3), 0);
  EXPECT_EQ(*heard, std::vector<uint32_t>{});  // nobody hears of what did not happen
  EXPECT_FALSE(platform::display_services::set_brightness(1, 0.2f));
  EXPECT_FLOAT_EQ(*platform::display_services::brightness(1), 0.75f);
  // What dies with the process is not written, so it is not refused.
  EXPECT_EQ(configure([&](CGDisplayConfigRef c) { ds::stage(c, 3, [](auto&) {}); }), kCGErrorSuccess);

  std::filesystem::remove_all(platform::sim_root() / "display-state.json.tmp");
  EXPECT_EQ(configure([&](CGDisplayConfigRef c) { configure_mode(c, 3, 2); }), kCGErrorSuccess);
  EXPECT_EQ(current_of(3), 2);
}

// A change that would leave the machine in a state no Mac can be in is made
// possible before it is written, so the file and every later change agree
// with what the machine shows: every display off leaves the main one on, a
// mirror that closes a loop mirrors nothing.
TEST_F(DisplayServerTest, AChangeNoMacCouldShowIsWrittenAsTheMachineShowsIt) {
  const auto enabled = [](uint32_t id) { return ds::find(id)->extra.value("enabled", true); };
  ASSERT_TRUE(ds::edit([](std::vector<ds::Display>& all) {
    for (ds::Display& d : all) d.extra["enabled"] = false;
  }));
  EXPECT_TRUE(enabled(1));
  EXPECT_FALSE(enabled(2));
  // A later change of another display does not switch the main one off.
  ASSERT_TRUE(ds::edit([](std::vector<ds::Display>& all) {
    for (ds::Display& d : all) {
      if (d.id == 2) d.extra["enabled"] = true;
    }
  }));
  EXPECT_TRUE(enabled(1));
  EXPECT_TRUE(enabled(2));

  const auto mirror = [](uint32_t id, uint32_t of) {
    return ds::edit([id, of](std::vector<ds::Display>& all) {
      for (ds::Display& d : all) {
        if (d.id == id) d.mirror_of = of;
      }
    });
  };
  ASSERT_TRUE(mirror(2, 3));
  ASSERT_TRUE(mirror(3, 2));  // the loop is broken at the display first in the list
  EXPECT_EQ(ds::find(2)->mirror_of, 0u);
  EXPECT_EQ(ds::find(3)->mirror_of, 2u);
  // Ending 3's mirroring brings back nothing that was dropped.
  ASSERT_TRUE(mirror(3, 0));
  EXPECT_EQ(ds::find(2)->mirror_of, 0u);
  const auto kept = nlohmann::ordered_json::parse(testing_support::slurp(kept_file()))["displays"];
  for (const auto& e : kept) {
    EXPECT_EQ(e.value("mirror_of", 0u), 0u) << e.dump();
    EXPECT_EQ(e.value("enabled", true), e["id"] != 3) << e.dump();  // 3 alone stays off
  }
}

// What display-state.json says only counts for the displays machine.json
// has: an entry of another monitor is dropped, a mode that is not the one
// named, or a mirror of a display that is gone, is not applied; an entry
// that names no display is dropped; a file of another shape is set aside
// and the machine is as machine.json says.
TEST_F(DisplayServerTest, KeptStateOnlyAppliesToTheMachinesDisplays) {
  const auto entry = [](uint32_t id, uint32_t serial, int32_t current, nlohmann::ordered_json mode, uint32_t mirror) {
    return nlohmann::ordered_json{{"id", id},           {"vendor", 20306},  {"product", id == 2 ? 9271 : 9302},
                                  {"serial", serial},   {"current", current}, {"mode", mode},
                                  {"enabled", true},    {"mirror_of", mirror}};
  };
  struct Case {
    const char* what;
    std::string file;
    int32_t current_2, current_3;
    uint32_t mirror_3;
    const char* kept;  // what the file holds afterwards, from its start
  };
  const nlohmann::ordered_json fhd_1680 = {1680, 1050, 1.0, 60};
  const nlohmann::ordered_json uhd_2560 = {2560, 1440, 2.0, 60};
  const std::vector<Case> cases = {
      {"its own monitors", nlohmann::ordered_json{{"displays", {entry(2, 16843009, 6, uhd_2560, 0), entry(3, 808464432, 2, fhd_1680, 1)}}}.dump(),
       6, 2, 1, R"({"displays":[{"id":2,)"},
      {"another monitor on the port", nlohmann::ordered_json{{"displays", {entry(3, 1, 2, fhd_1680, 0)}}}.dump(), 3, 0, 0,
       R"({"displays":[]})"},
      {"another mode under that number", nlohmann::ordered_json{{"displays", {entry(3, 808464432, 2, uhd_2560, 0)}}}.dump(),
       3, 0, 0, R"({"displays":[{"id":3,)"},
      {"a mirror of a display that is gone", nlohmann::ordered_json{{"displays", {entry(3, 808464432, 0, nullptr, 9)}}}.dump(),
       3, 0, 0, R"({"displays":[{"id":3,)"},
      {"an entry that names no display", R"({"displays": [{"id": "two"}]})", 3, 0, 0, R"({"displays":[]})"},
      {"damaged", R"({"displays": {"id": 2}})", 3, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(platform::sim_root() / "display-state.json.damaged");
    testing_support::put(kept_file(), c.file);
    ds::reload();
    EXPECT_EQ(current_of(2), c.current_2);
    EXPECT_EQ(current_of(3), c.current_3);
    EXPECT_EQ(CGDisplayMirrorsDisplay(3), c.mirror_3);
    if (c.kept) {
      const auto text = nlohmann::ordered_json::parse(testing_support::slurp(kept_file())).dump();
      EXPECT_EQ(text.substr(0, std::string(c.kept).size()), c.kept);
    } else {
      EXPECT_FALSE(std::filesystem::exists(kept_file()));
      EXPECT_EQ(testing_support::slurp(platform::sim_root() / "display-state.json.damaged"), c.file);
    }
  }
}

// A bad field loses only itself, and what no Mac can be in is not taken
// from the file: a mirror loop, a display with modes running none, a
// brightness outside 0..1, every display off.
TEST_F(DisplayServerTest, KeptStateIsCheckedFieldByFieldAndMadePossible) {
  const auto e1 = [](const char* enabled, const char* more) {
    return std::string(R"({"id":1,"vendor":4173,"product":40992,"serial":0,"current":0,"mode":[1512,982,2.0,120],)") +
           R"("enabled":)" + enabled + R"(,"mirror_of":0)" + more + "}";
  };
  const auto e2 = [](const char* enabled, const char* mirror) {
    return std::string(R"({"id":2,"vendor":20306,"product":9271,"serial":16843009,"current":3,"mode":[1920,1080,2.0,60],)") +
           R"("enabled":)" + enabled + R"(,"mirror_of":)" + mirror + "}";
  };
  const auto e3 = [](const char* current, const char* mode, const char* enabled, const char* mirror) {
    return std::string(R"({"id":3,"vendor":20306,"product":9302,"serial":808464432,"current":)") + current +
           R"(,"mode":)" + mode + R"(,"enabled":)" + enabled + R"(,"mirror_of":)" + mirror + "}";
  };
  struct Case {
    const char* what;
    std::string displays;
    int32_t current_3;
    uint32_t mirror_2, mirror_3;
    float brightness;
    std::vector<bool> on;
  };
  const std::vector<Case> cases = {
      {"a brightness of the wrong type", e1("true", R"(,"brightness":"0.5")") + "," + e3("5", "[1280,720,1.0,60]", "true", "0"),
       5, 0, 0, 0.75f, {true, true, true}},
      {"a field missing", R"({"id":3,"vendor":20306,"product":9302,"serial":808464432,"current":5,"mode":[1280,720,1.0,60]})",
       5, 0, 0, 0.75f, {true, true, true}},
      {"a mirror loop", e2("true", "3") + "," + e3("0", "[1920,1080,1.0,60]", "true", "2"), 0, 0, 2, 0.75f,
       {true, true, true}},
      {"no current mode on a display with modes", e3("-1", "null", "true", "0"), 0, 0, 0, 0.75f, {true, true, true}},
      {"a brightness above 1", e1("true", R"(,"brightness":7.5)"), 0, 0, 0, 1.0f, {true, true, true}},
      {"a brightness below 0", e1("true", R"(,"brightness":-3)"), 0, 0, 0, 0.0f, {true, true, true}},
      {"every display off", e1("false", "") + "," + e2("false", "0") + "," + e3("0", "[1920,1080,1.0,60]", "false", "0"),
       0, 0, 0, 0.75f, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = R"({"displays":[)" + c.displays + "]}";
    testing_support::put(kept_file(), text);
    ds::reload();
    EXPECT_EQ(current_of(3), c.current_3);
    EXPECT_EQ(CGDisplayMirrorsDisplay(2), c.mirror_2);
    EXPECT_EQ(CGDisplayMirrorsDisplay(3), c.mirror_3);
    EXPECT_FLOAT_EQ(*platform::display_services::brightness(1), c.brightness);
    std::vector<bool> on;
    for (uint32_t id : {1u, 2u, 3u}) on.push_back(platform::display_enable::is_enabled(*ds::find(id)));
    EXPECT_EQ(on, c.on);
    EXPECT_FALSE(std::filesystem::exists(platform::sim_root() / "display-state.json.damaged"));
  }
}

}  // namespace
