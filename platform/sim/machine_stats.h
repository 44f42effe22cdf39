// The simulated Mac's load and memory, read from this Linux machine's /proc
// (stat and meminfo): what host statistics (platform/mac/host_stats.h)
// answer and what the heat model of the SMC (smc_state.h) warms with.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::machine_stats {

// Per CPU, its ticks in the Mac's four states in their order: user,
// system, idle, nice (the "cpuN" lines of stat folded: irq, softirq and
// steal count as system, iowait as idle). Empty when stat is unreadable.
inline constexpr size_t kUser = 0;
inline constexpr size_t kSystem = 1;
inline constexpr size_t kIdle = 2;
inline constexpr size_t kNice = 3;
std::vector<std::array<uint64_t, 4>> cpu_ticks();
// meminfo in bytes by name; empty when unreadable.
std::map<std::string, uint64_t, std::less<>> meminfo();
// Busy and total ticks of all CPUs together (the heat model's load).
std::optional<std::pair<uint64_t, uint64_t>> machine_ticks();

// The folder whose "stat" and "meminfo" stand for this machine's; "/proc"
// unless a test points it at a fixture.
void set_proc_root(std::filesystem::path root);

}  // namespace platform::machine_stats
