// Host statistics of the simulated Mac: sysctl by name and the Mach host
// calls for per-CPU ticks and virtual-memory page counts.
//
// Real where Linux has it: CPU ticks, memory and swap come from /proc (stat
// and meminfo) of this machine (platform/sim/machine_stats.h). The Mac-only
// facts (chip name, core groups, memory pressure) come from the "host"
// section of machine.json:
//
//   "host": { "chip": "…", "perflevels": [{"name": "Performance",
//             "logicalcpu": 6}, …], "memory_pressure": 1 }
//
// A null chip or memory_pressure makes that sysctl unknown (ENOENT).
//
// The stand-in logs every call by name and can be told to fail any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mac/mach.h"

namespace platform::host_stats {

using namespace platform::mach;
using host_t = mach_port_t;
using vm_address_t = uintptr_t;
using vm_size_t = uintptr_t;

// ---- per-CPU ticks ----
using processor_flavor_t = int;
inline constexpr processor_flavor_t PROCESSOR_CPU_LOAD_INFO = 2;
inline constexpr int CPU_STATE_USER = 0;
inline constexpr int CPU_STATE_SYSTEM = 1;
inline constexpr int CPU_STATE_IDLE = 2;
inline constexpr int CPU_STATE_NICE = 3;
inline constexpr int CPU_STATE_MAX = 4;
using processor_info_array_t = integer_t*;

// Gives CPU_STATE_MAX tick counts per CPU in a buffer the caller hands back
// with vm_deallocate (address, info_count × 4 bytes).
kern_return_t host_processor_info(host_t host, processor_flavor_t flavor, natural_t* processor_count,
                                  processor_info_array_t* info, natural_t* info_count);
kern_return_t vm_deallocate(mach_port_t task, vm_address_t address, vm_size_t size);

// ---- virtual memory ----
// Page counts, laid out as the system's 64-bit VM statistics (152 bytes).
struct VmStatistics64 {
  natural_t free_count;
  natural_t active_count;
  natural_t inactive_count;
  natural_t wire_count;
  uint64_t zero_fill_count;
  uint64_t reactivations;
  uint64_t pageins;
  uint64_t pageouts;
  uint64_t faults;
  uint64_t cow_faults;
  uint64_t lookups;
  uint64_t hits;
  uint64_t purges;
  natural_t purgeable_count;
  natural_t speculative_count;
  uint64_t decompressions;
  uint64_t compressions;
  uint64_t swapins;
  uint64_t swapouts;
  natural_t compressor_page_count;
  natural_t throttled_count;
  natural_t external_page_count;
  natural_t internal_page_count;
  uint64_t total_uncompressed_pages_in_compressor;
};
static_assert(sizeof(VmStatistics64) == 152);

using host_flavor_t = int;
using host_info64_t = integer_t*;
inline constexpr host_flavor_t HOST_VM_INFO64 = 4;
inline constexpr natural_t HOST_VM_INFO64_COUNT = sizeof(VmStatistics64) / sizeof(integer_t);  // 38

// `*count` is the room in `info` in integers; at least HOST_VM_INFO64_COUNT.
kern_return_t host_statistics64(host_t host, host_flavor_t flavor, host_info64_t info, natural_t* count);

// ---- sysctl ----
// Swap usage record of "vm.swapusage" (32 bytes).
struct XswUsage {
  uint64_t total;
  uint64_t avail;
  uint64_t used;
  uint32_t pagesize;
  bool encrypted;
};
static_assert(sizeof(XswUsage) == 32);

// 0 on success; -1 with errno (ENOENT unknown name, ENOMEM buffer too
// small: what fits is copied). A null `oldp` asks for the size only. No
// name can be written (`newp` gives EPERM).
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);

}  // namespace platform::host_stats
