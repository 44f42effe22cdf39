// How fast a media key reaches the monitor and the screen.
//
// On the real clock, against a fresh simulated Mac in a temporary folder,
// with the program's tap running (Accessibility granted) and its event loop
// on a thread: a brightness key pressed with the pointer on the external
// monitor that answers DDC/CI, measured
//   - to the first DDC/CI byte of the resulting step on the simulated bus,
//   - to the native banner shown (its panel fading in, on the main thread),
// each against one easing frame (16 ms) plus the DDC write floor (the 10 ms
// a write waits before its datagram). Keys alternate up and down, 2 s
// apart, so the banner has closed before the next press. Prints the median
// and worst ratio; the target is a median within 1.2x of that floor.
// KEYS_BENCH_VERBOSE=1 prints every round.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "keys.h"
#include "keys_tap.h"
#include "lib.h"
#include "platform/base/clock.h"
#include "platform/mac/accessibility.h"
#include "platform/mac/accessibility_testing.h"
#include "platform/mac/appkit.h"
#include "platform/mac/appkit_testing.h"
#include "platform/mac/event_tap.h"
#include "platform/mac/event_tap_testing.h"
#include "platform/mac/iokit_av.h"
#include "platform/mac/iokit_av_testing.h"
#include "platform/shell/shell.h"
#include "platform/sim/screen_hooks.h"
#include "tray.h"

namespace {

namespace clk = platform::clock;
namespace io = platform::iokit_av;
namespace ak = platform::appkit;
using namespace std::chrono_literals;

constexpr int kRounds = 12;
constexpr clk::Duration kFloor = 16ms + 10ms;
constexpr CGPoint kOnMonitor{1512 + 960, 540};

// When a banner last became visible (set from the main thread).
std::atomic<int64_t> g_banner_at{0};
std::atomic<bool> g_banner_up{false};

void watch_banners() {
  platform::screen::add_listener([] {
    bool up = false;
    {
      auto g = ak::lock();
      for (const ak::Panel* p : ak::panels()) up = up || (p->ordered_in && p->alpha > 0);
    }
    if (up && !g_banner_up.exchange(true)) g_banner_at = clk::now().count();
    if (!up) g_banner_up = false;
    return true;
  });
}

std::optional<clk::Instant> first_write_after(clk::Instant t) {
  for (const io::Transfer& x : io::transfers())
    if (x.write && x.at >= t) return x.at;
  return std::nullopt;
}


}  // namespace

int main() {
  bench::FreshMac mac;
  if (mac.root().empty()) return 1;

  platform::shell::Options options;
  options.port = 0;
  options.open_browser = false;
  options.screen = lib::screen();
  auto app = platform::shell::build({}, lib::context(), options);
  if (!app) return 1;
  std::thread loop([a = *app] { platform::shell::run(a, nullptr); });
  if (!tray::init(*app)) return 1;
  watch_banners();
  platform::accessibility::set_trusted(true);
  keys::ensure_running();
  for (int i = 0; i < 200 && !keys::TAP_RUNNING; ++i) clk::sleep_for(5ms);
  if (!keys::TAP_RUNNING) return 1;

  // The first press reads the monitor's level once; the rounds after it
  // use the worker's cached level.
  platform::event_tap::press(platform::event_tap::kBrightnessDown, true, 0, kOnMonitor);
  clk::sleep_for(2s);

  std::vector<double> to_byte, to_banner;
  for (int i = 0; i < kRounds; ++i) {
    const auto key = i % 2 ? platform::event_tap::kBrightnessDown : platform::event_tap::kBrightnessUp;
    const clk::Instant t = clk::now();
    platform::event_tap::press(key, true, 0, kOnMonitor);
    platform::event_tap::press(key, false, 0, kOnMonitor);
    std::optional<clk::Instant> byte;
    for (int w = 0; w < 1000 && (!byte || g_banner_at < t.count()); ++w) {
      clk::sleep_for(1ms);
      if (!byte) byte = first_write_after(t);
    }
    if (!byte || g_banner_at < t.count()) {
      std::fprintf(stderr, "round %d: no DDC write or no banner\n", i);
      return 1;
    }
    to_byte.push_back(std::chrono::duration<double>(*byte - t) / std::chrono::duration<double>(kFloor));
    to_banner.push_back(std::chrono::duration<double>(clk::Instant(g_banner_at.load()) - t) /
                        std::chrono::duration<double>(kFloor));
    if (std::getenv("KEYS_BENCH_VERBOSE")) {
      const double floor_ms = std::chrono::duration<double, std::milli>(kFloor).count();
      std::printf("round %d: byte %.1f ms, banner %.1f ms\n", i, to_byte.back() * floor_ms, to_banner.back() * floor_ms);
    }
    clk::sleep_for(2s);
  }
  const bench::Ratios byte = bench::report("key to first DDC/CI byte", kFloor, to_byte, 1.2);
  const bench::Ratios shown = bench::report("key to banner shown", kFloor, to_banner, 1.2);

  app->exit(0);
  loop.join();
  mac.remove();  // _Exit skips destructors
  std::fflush(stdout);
  // Detached threads (tap, worker, timers) end with the process.
  std::_Exit(byte.median <= 1.2 && shown.median <= 1.2 ? 0 : 2);
}
