/*
 * Answers the Mac host statistics calls from the simulated machine. CPU ticks and meminfo figures
 * come from machine_stats, and the Mac-only facts come from the "host" section, or from defaults
 * built from the CPU count. Each Mach or sysctl call first logs its name in the shared Stub, and
 * all but vm_deallocate fail when that name was switched to fail. host_processor_info records each
 * buffer it hands out, so vm_deallocate frees only an address and size it gave. sysctlbyname
 * copies fixed-size values through give, which follows sysctl's size-query and truncation rules.
 */
#include "platform/mac/host_stats.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/mac/host_stats_testing.h"
#include "platform/sim/call_log.h"
#include "platform/sim/machine_stats.h"
#include "platform/sim/sim.h"

namespace platform::host_stats {
namespace {

using machine_stats::cpu_ticks;
using machine_stats::meminfo;

using Json = nlohmann::ordered_json;

constexpr size_t kLogCap = 1000;

struct Stub {
  std::mutex mu;
  CallLog calls{kLogCap};
  std::set<std::string> failing;
  // Maps each handed-out address to its byte size, which vm_deallocate must match exactly.
  std::map<vm_address_t, vm_size_t> buffers;  // handed out by host_processor_info
};

Stub& stub() {
  // The Stub is never destroyed, so calls made during static destruction still find it.
  static Stub* s = new Stub;
  return *s;
}

// Logs the call; true when it is switched to fail.
bool log_call(const std::string& call) {
  Stub& s = stub();
  s.calls.add(call);
  std::lock_guard<std::mutex> g(s.mu);
  return s.failing.count(call) > 0;
}

// A missing key reads as 0, so a meminfo without, say, Zswap reports no compressed pages.
uint64_t mem(const std::map<std::string, uint64_t, std::less<>>& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

uint64_t page_size() {
  long p = ::sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf fails or reports nothing.
  return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

natural_t pages(uint64_t bytes) {
  // For example, 8 GiB of 4096-byte pages gives 2097152; anything beyond 32 bits is clamped to the
  // maximum rather than wrapped.
  uint64_t n = bytes / page_size();
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<natural_t>(n);
}

Json host_section() {
  // The default splits the CPUs by thirds. With 8 CPUs that is 2 Efficiency and 6 Performance.
  // With 1 or 2 CPUs only Performance is listed, and a zero count is treated as one, so the list
  // is never empty.
  return machine_section_or_make("host", [] {
    size_t ncpu = cpu_ticks().size();
    if (ncpu == 0) ncpu = 1;
    const size_t efficiency = ncpu / 3;
    Json levels = Json::array();
    levels.push_back({{"name", "Performance"}, {"logicalcpu", ncpu - efficiency}});
    if (efficiency > 0) levels.push_back({{"name", "Efficiency"}, {"logicalcpu", efficiency}});
    return Json{{"chip", "Virtual Silicon V2 Pro"}, {"perflevels", levels}, {"memory_pressure", 1}};
  });
}

// Copies a fixed-size value out as sysctl does.
int give(const void* data, size_t size, void* oldp, size_t* oldlenp) {
  // A null length pointer gives EINVAL, and a null buffer asks only for the size. With a short
  // buffer, what fits is still copied: an 8-byte value into 4 bytes copies 4, sets *oldlenp to 4
  // and fails with ENOMEM.
  if (!oldlenp) {
    errno = EINVAL;
    return -1;
  }
  if (!oldp) {
    *oldlenp = size;
    return 0;
  }
  const size_t n = std::min(size, *oldlenp);
  std::memcpy(oldp, data, n);
  *oldlenp = n;
  if (n < size) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int give_i32(int64_t v, void* oldp, size_t* oldlenp) {
  // Narrows to 32 bits, as the int-sized sysctls hold.
  const auto x = static_cast<int32_t>(v);
  return give(&x, sizeof x, oldp, oldlenp);
}

int unknown() {
  errno = ENOENT;
  return -1;
}

}  // namespace

kern_return_t host_processor_info(host_t host, processor_flavor_t flavor, natural_t* processor_count,
                                  processor_info_array_t* info, natural_t* info_count) {
  // The switched failure is checked before the arguments, so a failing call fails even when its
  // arguments are bad.
  if (log_call("host_processor_info")) return KERN_FAILURE;
  if (host != mach_host_self() || flavor != PROCESSOR_CPU_LOAD_INFO || !processor_count || !info || !info_count) {
    return KERN_INVALID_ARGUMENT;
  }
  auto ticks = cpu_ticks();
  if (ticks.empty()) return KERN_FAILURE;
  // Holds one row of CPU_STATE_MAX counts per CPU. With 8 CPUs that is 32 integers, recorded as
  // 128 bytes.
  auto* buf = new integer_t[ticks.size() * CPU_STATE_MAX];
  for (size_t c = 0; c < ticks.size(); ++c) {
    for (int s = 0; s < CPU_STATE_MAX; ++s) {
      // Mach counts are 32-bit and wrap.
      buf[c * CPU_STATE_MAX + static_cast<size_t>(s)] = static_cast<integer_t>(static_cast<natural_t>(ticks[c][static_cast<size_t>(s)]));
    }
  }
  *processor_count = static_cast<natural_t>(ticks.size());
  *info = buf;
  *info_count = static_cast<natural_t>(ticks.size() * CPU_STATE_MAX);
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.buffers[reinterpret_cast<vm_address_t>(buf)] = *info_count * sizeof(integer_t);
  return KERN_SUCCESS;
}

kern_return_t vm_deallocate(mach_port_t task, vm_address_t address, vm_size_t size) {
  log_call("vm_deallocate");
  if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.buffers.find(address);
  // An unknown address or a wrong size leaves the buffer alone. Since the entry is erased on
  // success, a second free of the same address is refused.
  if (it == s.buffers.end() || it->second != size) return KERN_INVALID_ADDRESS;
  delete[] reinterpret_cast<integer_t*>(address);
  s.buffers.erase(it);
  return KERN_SUCCESS;
}

kern_return_t host_statistics64(host_t host, host_flavor_t flavor, host_info64_t info, natural_t* count) {
  if (log_call("host_statistics64")) return KERN_FAILURE;
  if (host != mach_host_self() || flavor != HOST_VM_INFO64 || !info || !count || *count < HOST_VM_INFO64_COUNT) {
    return KERN_INVALID_ARGUMENT;
  }
  auto m = meminfo();
  if (m.empty()) return KERN_FAILURE;
  VmStatistics64 vm{};
  vm.free_count = pages(mem(m, "MemFree"));
  vm.active_count = pages(mem(m, "Active"));
  vm.inactive_count = pages(mem(m, "Inactive"));
  // Memory the kernel cannot page out stands for the Mac's wired pages; the
  // compressed swap cache for its compressor.
  vm.wire_count = pages(mem(m, "Unevictable") + mem(m, "SUnreclaim") + mem(m, "KernelStack") + mem(m, "PageTables"));
  vm.compressor_page_count = pages(mem(m, "Zswap"));
  vm.internal_page_count = pages(mem(m, "AnonPages") + mem(m, "Shmem"));
  const uint64_t file_backed = mem(m, "Buffers") + mem(m, "Cached");
  const uint64_t shmem = mem(m, "Shmem");
  // Shmem is already counted as internal, so it is taken out of the file-backed total; the result
  // is clamped at zero instead of wrapping.
  vm.external_page_count = pages(file_backed > shmem ? file_backed - shmem : 0);
  vm.purgeable_count = 0;
  std::memcpy(info, &vm, sizeof vm);
  *count = HOST_VM_INFO64_COUNT;
  return KERN_SUCCESS;
}

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t) {
  // A null name is treated as empty and ends as unknown.
  const std::string n = name ? name : "";
  // A switched failure looks to the caller like an unknown name (ENOENT).
  if (log_call("sysctlbyname " + n)) return unknown();
  if (newp) {
    errno = EPERM;
    return -1;
  }
  if (n == "hw.memsize") {
    auto m = meminfo();
    if (m.empty()) return unknown();
    const uint64_t total = mem(m, "MemTotal");
    return give(&total, sizeof total, oldp, oldlenp);
  }
  if (n == "vm.pagesize") {
    const uint64_t p = page_size();
    return give(&p, sizeof p, oldp, oldlenp);
  }
  if (n == "vm.swapusage") {
    auto m = meminfo();
    if (m.empty()) return unknown();
    XswUsage u{};
    u.total = mem(m, "SwapTotal");
    u.avail = mem(m, "SwapFree");
    u.used = u.total > u.avail ? u.total - u.avail : 0;
    u.pagesize = static_cast<uint32_t>(page_size());
    return give(&u, sizeof u, oldp, oldlenp);
  }
  // Reports 0 when no CPU ticks can be read.
  if (n == "hw.ncpu" || n == "hw.logicalcpu") return give_i32(static_cast<int64_t>(cpu_ticks().size()), oldp, oldlenp);

  // The host section is read only for names not answered above.
  const Json host = host_section();
  if (n == "machdep.cpu.brand_string") {
    if (!host.contains("chip") || !host["chip"].is_string()) return unknown();
    const std::string chip = host["chip"].get<std::string>();
    return give(chip.c_str(), chip.size() + 1, oldp, oldlenp);
  }
  if (n == "kern.memorystatus_vm_pressure_level") {
    if (!host.contains("memory_pressure") || !host["memory_pressure"].is_number_integer()) return unknown();
    return give_i32(host["memory_pressure"].get<int64_t>(), oldp, oldlenp);
  }
  const Json levels = host.value("perflevels", Json::array());
  if (n == "hw.nperflevels") {
    return give_i32(static_cast<int64_t>(levels.size()), oldp, oldlenp);
  }
  const std::string prefix = "hw.perflevel";
  if (n.starts_with(prefix)) {
    size_t i = 0;
    // For "hw.perflevel1.logicalcpu", i becomes 1 and p points at ".logicalcpu". A name with no
    // digits, or an index past the list, is unknown.
    auto [p, ec] = std::from_chars(n.data() + prefix.size(), n.data() + n.size(), i);
    if (ec != std::errc() || i >= levels.size() || !levels[i].is_object()) return unknown();
    const std::string field(p);
    const Json& level = levels[i];
    if (field == ".name" && level.contains("name") && level["name"].is_string()) {
      const std::string v = level["name"].get<std::string>();
      return give(v.c_str(), v.size() + 1, oldp, oldlenp);
    }
    if (field == ".logicalcpu" && level.contains("logicalcpu") && level["logicalcpu"].is_number_integer()) {
      return give_i32(level["logicalcpu"].get<int64_t>(), oldp, oldlenp);
    }
  }
  return unknown();
}

std::vector<std::string> calls() { return stub().calls.entries(); }

void clear_calls() { stub().calls.clear(); }

// Names are only ever added; nothing in this file switches a call back on.
void fail(const std::string& call) {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.failing.insert(call);
}

}  // namespace platform::host_stats
