// How close a DDC transaction comes to the time its own waits take.
//
// On the real clock, against a fresh simulated Mac in a temporary folder:
// the time from the start of ddc::write_n (two datagrams) to the last byte
// on the simulated bus, against the 2 x 10 ms it sleeps; and the same for
// ddc::read (10 ms + 50 ms until the reply is read). Prints the median and
// worst ratio of each; the target is a median within 1.1x of the floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ddc.h"
#include "platform/base/clock.h"
#include "platform/mac/iokit_av.h"

#include "platform/mac/iokit_av_testing.h"

namespace {

namespace clk = platform::clock;
namespace io = platform::iokit_av;
using namespace std::chrono_literals;

constexpr uint32_t kMonitor = 2;  // the default machine's external monitor that answers
constexpr int kRounds = 40;

template <typename F>
bench::Ratios measure(const char* what, clk::Duration floor, F call) {
  std::vector<double> ratios;
  for (int i = 0; i < kRounds; ++i) {
    io::clear_transfers();
    const auto start = clk::now();
    if (!call()) {
      std::fprintf(stderr, "%s failed\n", what);
      std::exit(1);
    }
    const auto last = io::transfers().back().at;
    ratios.push_back(std::chrono::duration<double>(last - start) / std::chrono::duration<double>(floor));
  }
  return bench::report(what, floor, std::move(ratios), 1.1);
}

}  // namespace

int main() {
  bench::FreshMac mac;
  if (mac.root().empty()) return 1;

  // The first transaction creates the machine file and builds the registry.
  (void)ddc::read(kMonitor, 0x10);
  auto write = measure("write_n (2 datagrams)", 20ms, [] { return ddc::write_n(kMonitor, 0x10, 40, 2).has_value(); });
  auto read = measure("read", 60ms, [] { return ddc::read(kMonitor, 0x10).has_value(); });

  return write.median <= 1.1 && read.median <= 1.1 ? 0 : 2;
}
