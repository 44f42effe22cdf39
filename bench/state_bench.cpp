// What the simulated Mac's kept state costs its callers.
//
// On a fresh simulated Mac in a temporary folder (on the disk TMPDIR is
// on), the calls that look at or change what the machine keeps:
//   - a display query (CGDisplayBounds: follows display-state.json, one
//     stat() while it is unchanged),
//   - a machine.json section read (unchanged file),
//   - the built-in brightness set (a display-state.json write: temporary
//     file, fsync, rename, fsync of the folder, under the lock),
//   - a mode switch completed for the session (the same write),
//   - a machine.json section written (the volume's and Night Shift's path),
//     alone and while another process writes another section every 2 ms
//     (a lock found taken is waited for in turn: the other's writes get
//     through meanwhile, about one per 2 ms, where trying again every
//     10 ms let through a handful in all).
// Prints the median and worst of each in microseconds. A write is held
// against one easing frame of the brightness and volume worker (16 ms):
// the key's next step must not wait on the last one's write.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/mac/core_graphics.h"
#include "platform/mac/display_services.h"
#include "platform/mac/display_services_testing.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/dlfcn_testing.h"
#include "platform/sim/display_server.h"
#include "platform/sim/sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using ConfigureFn = CGError (*)(CGDisplayConfigRef, uint32_t, int32_t);

struct Figures {
  double median_us = 0, worst_us = 0;
};

Figures measure(int rounds, const std::function<void(int)>& fn) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    fn(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us.back()};
}

void print(const char* what, const Figures& f) {
  std::printf("%-40s median %9.1f us  worst %9.1f us\n", what, f.median_us, f.worst_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  bench::FreshMac mac;
  if (mac.root().empty()) return 1;
  // Another process on the same machine, started before this one has
  // threads; it writes once told to go, until killed.
  int go[2];
  if (::pipe(go) != 0) return 1;
  const pid_t neighbour = ::fork();
  if (neighbour < 0) return 1;
  if (neighbour == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    for (int i = 0;; ++i) {
      platform::set_machine_section("neighbour", {{"step", i}});
      ::usleep(2000);
    }
  }
  platform::dl::open("/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight", platform::dl::NOW);
  auto configure = reinterpret_cast<ConfigureFn>(platform::dl::sym(platform::dl::DEFAULT, "CGSConfigureDisplayMode"));
  if (!configure) return 1;
  (void)CGDisplayBounds(1);  // seeded

  const Figures query = measure(rounds * 10, [](int) { (void)CGDisplayBounds(2); });
  const Figures section = measure(rounds * 10, [](int) { (void)platform::machine_section("audio", nullptr); });
  const Figures brightness =
      measure(rounds, [](int i) { platform::display_services::set_brightness(1, i % 2 ? 0.5f : 0.6f); });
  const Figures mode = measure(rounds, [&](int i) {
    CGDisplayConfigRef c = nullptr;
    CGBeginDisplayConfiguration(&c);
    configure(c, 3, i % 2);
    CGCompleteDisplayConfiguration(c, kCGConfigureForSession);
  });
  const Figures written = measure(rounds, [](int i) { platform::set_machine_section("bench", {{"volume", i}}); });
  if (::write(go[1], "g", 1) != 1) return 1;
  const Figures shared = measure(rounds, [](int i) { platform::set_machine_section("bench", {{"volume", i}}); });
  ::kill(neighbour, SIGKILL);
  ::waitpid(neighbour, nullptr, 0);
  const int steps = platform::machine_section("neighbour", {{"step", -1}}).value("step", -1) + 1;

  print("display query (unchanged state)", query);
  print("machine.json section read", section);
  print("built-in brightness set (kept)", brightness);
  print("mode switch completed (kept)", mode);
  print("machine.json section written", written);
  print("... while another process writes", shared);
  std::printf("(writes of the other process that got through meanwhile: %d)\n", steps);
  const double frame_us = 16'000;
  const bool ok = brightness.median_us < frame_us && mode.median_us < frame_us && written.median_us < frame_us &&
                  shared.median_us < frame_us;
  std::printf("writes against one 16 ms easing frame: %s\n", ok ? "ok" : "over");
  return ok ? 0 : 2;
}
