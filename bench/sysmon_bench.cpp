// CPU time of one pass of the hardware sampler (sensors, CPU and GPU load,
// fan speeds, power), as the application spends it every 5 seconds, on the
// default simulated machine. The simulated hardware's own work (the shared
// SMC state, machine.json) is part of the figure, as the kernel's would be
// on a Mac. Passes are spaced by a real sleep, as the sampler's are, so
// the simulated time moves between them as it does in the program (a tight
// loop would see a machine where no time passes).
//   sysmon_bench [passes] [milliseconds between passes]   (default 40, 250)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "sysmon.h"

namespace {

// The process's CPU time from the scheduler's own count (nanoseconds);
// getrusage() samples it per clock tick, which misjudges short bursts.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 40;
  const int gap_ms = argc > 2 ? std::atoi(argv[2]) : 250;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessaron-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  ::setenv("TMPDIR", tmpl.c_str(), 1);

  sysmon::Baseline baseline;
  sysmon::cpu_load(baseline);
  sysmon::sample(baseline);  // first use: opens the SMC, finds the sensors

  const double start = cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  size_t sensors = 0;
  for (int i = 0; i < passes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));  // costs no CPU time
    auto p = sysmon::sample(baseline);
    sensors += p.cpu_temp.has_value();
  }
  const double cpu = cpu_seconds() - start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf("sampler pass: %.1f us CPU time over %d passes %d ms apart (%zu with a CPU temperature; %.1f s wall)\n",
              cpu / passes * 1e6, passes, gap_ms, sensors, wall);
  std::printf("share of one core at one pass per 5 s: %.5f %%\n", cpu / passes / 5.0 * 100.0);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
