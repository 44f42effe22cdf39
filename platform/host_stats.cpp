/*
 * Simulates the Mach host statistics and sysctl calls from Linux proc files (stat and meminfo)
 * under a root that set_proc_root() can move. Every entry point first logs its name in a bounded
 * log and learns whether fail() switched that name to fail. CPU ticks are folded into the Mac's
 * four CPU states, and meminfo lines into Mac VM page counts. The chip name, performance levels
 * and memory pressure come from the machine's "host" section, whose default is built from the CPU
 * count. Buffers handed out by host_processor_info are remembered with their size until
 * vm_deallocate frees them.
 */
#include "host_stats.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "sim.h"

namespace platform::host_stats {
namespace {

using Json = nlohmann::ordered_json;

// Past this many calls, the oldest entries are dropped from the front.
constexpr size_t kLogCap = 1000;

struct Stub {
  std::mutex mu;
  std::filesystem::path proc_root = "/proc";
  std::deque<std::string> calls;  // the latest kLogCap
  std::set<std::string> failing;
  std::map<vm_address_t, vm_size_t> buffers;  // handed out by host_processor_info
};

Stub& stub() {
  static Stub* s = new Stub;
  return *s;
}

// Logs the call; true when it is switched to fail.
bool log_call(const std::string& call) {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.calls.push_back(call);
  if (s.calls.size() > kLogCap) s.calls.pop_front();
  // Matched on the exact logged string, so sysctl names fail one by one, e.g. "sysctlbyname
  // hw.ncpu".
  return s.failing.count(call) > 0;
}

std::filesystem::path proc_file(const char* name) {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  return s.proc_root / name;
}

// An unreadable file reads as empty, which callers take as no CPUs or no meminfo.
std::string read_text(const std::filesystem::path& path) { return read_file(path).value_or(std::string()); }

// Calls `fn` with each line of `text`, without its end of line.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    // A last line without a newline is still passed on: find gives npos, cut to the text's size.
    const size_t end = std::min(text.find('\n'), text.size());
    fn(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Unparsable text gives 0, since from_chars leaves v untouched on failure; parsing stops at the
// first non-digit.
uint64_t to_u64(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Splits on spaces and tabs and drops empty fields: " a\tb  c" gives a, b and c.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The "cpuN" lines of stat: user, nice, system, idle, iowait, irq, softirq,
// steal — folded into the Mac's four states.
std::vector<std::array<uint64_t, 4>> cpu_ticks() {
  std::vector<std::array<uint64_t, 4>> out;
  const std::string text = read_text(proc_file("stat"));
  for_each_line(text, [&](std::string_view line) {
    // Only "cpuN" lines are split (the interrupt line holds thousands of fields).
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line.compare(first, 3, "cpu") != 0) return;
    auto f = fields(line);
    // The name must be longer than "cpu", so the aggregate line is skipped and only per-CPU lines
    // count.
    if (f.empty() || f[0].size() <= 3 || f[0].substr(0, 3) != "cpu") return;
    uint64_t v[8] = {};
    // A line with fewer columns leaves the rest at 0.
    for (size_t k = 0; k < 8 && k + 1 < f.size(); ++k) v[k] = to_u64(f[k + 1]);
    std::array<uint64_t, 4> t{};
    t[CPU_STATE_USER] = v[0];
    t[CPU_STATE_NICE] = v[1];
    // System takes irq, softirq and steal, and idle takes iowait: user 10, nice 0, system 5, idle
    // 80, iowait 3, irq 1, softirq 1, steal 0 gives 10, 0, 7 and 83.
    t[CPU_STATE_SYSTEM] = v[2] + v[5] + v[6] + v[7];
    t[CPU_STATE_IDLE] = v[3] + v[4];
    out.push_back(t);
  });
  return out;
}

// meminfo in bytes by name; empty when unreadable.
std::map<std::string, uint64_t, std::less<>> meminfo() {
  std::map<std::string, uint64_t, std::less<>> out;
  const std::string text = read_text(proc_file("meminfo"));
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = fields(line.substr(colon + 1));
    if (f.empty()) return;
    uint64_t v = to_u64(f[0]);
    // Only values marked kB become bytes; a line without a unit keeps its plain count.
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    out[std::string(line.substr(0, colon))] = v;
  });
  return out;
}

uint64_t mem(const std::map<std::string, uint64_t, std::less<>>& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

uint64_t page_size() {
  long p = ::sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf cannot report the size.
  return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

natural_t pages(uint64_t bytes) {
  uint64_t n = bytes / page_size();
  // Rounds down to whole pages and saturates at 0xFFFFFFFF.
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<natural_t>(n);
}

Json host_section() {
  // Built only when the machine has no host section yet, with a third of the CPUs, rounded down,
  // as efficiency cores. With 8 CPUs the levels are 6 performance and 2 efficiency; with 2 CPUs
  // there is a single performance level of 2.
  return machine_section_or_make("host", [] {
    size_t ncpu = cpu_ticks().size();
    // At least one CPU, even when stat is unreadable.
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
  // Follows sysctl's protocol: no length pointer is EINVAL, no buffer reports the size, and a
  // short buffer gets a truncated copy and ENOMEM.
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
  // Truncated to 32 bits, the width of the int-valued names.
  const auto x = static_cast<int32_t>(v);
  return give(&x, sizeof x, oldp, oldlenp);
}

// The answer for an unknown name and for a call switched to fail.
int unknown() {
  errno = ENOENT;
  return -1;
}

}  // namespace

kern_return_t host_processor_info(host_t host, processor_flavor_t flavor, natural_t* processor_count,
                                  processor_info_array_t* info, natural_t* info_count) {
  // A call switched to fail returns before its arguments are checked.
  if (log_call("host_processor_info")) return KERN_FAILURE;
  if (host != mach_host_self() || flavor != PROCESSOR_CPU_LOAD_INFO || !processor_count || !info || !info_count) {
    return KERN_INVALID_ARGUMENT;
  }
  auto ticks = cpu_ticks();
  if (ticks.empty()) return KERN_FAILURE;
  // Allocated with new[] and recorded below with its byte size, so only vm_deallocate with that
  // address and size frees it.
  auto* buf = new integer_t[ticks.size() * CPU_STATE_MAX];
  for (size_t c = 0; c < ticks.size(); ++c) {
    // Only the low 32 bits are kept: a count of 2^32 + 5 reads as 5.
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
  // The result is ignored, so fail() never makes this call fail.
  log_call("vm_deallocate");
  if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.buffers.find(address);
  // An unknown address or another size leaves everything as it is, so a second free gives an error
  // instead of a second delete.
  if (it == s.buffers.end() || it->second != size) return KERN_INVALID_ADDRESS;
  delete[] reinterpret_cast<integer_t*>(address);
  s.buffers.erase(it);
  return KERN_SUCCESS;
}

kern_return_t host_statistics64(host_t host, host_flavor_t flavor, host_info64_t info, natural_t* count) {
  if (log_call("host_statistics64")) return KERN_FAILURE;
  // count must hold at least the full structure and is set to that size on success.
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
  // Shmem is taken out of the file-backed buffers and cache, floored at 0.
  const uint64_t file_backed = mem(m, "Buffers") + mem(m, "Cached");
  const uint64_t shmem = mem(m, "Shmem");
  vm.external_page_count = pages(file_backed > shmem ? file_backed - shmem : 0);
  vm.purgeable_count = 0;
  std::memcpy(info, &vm, sizeof vm);
  *count = HOST_VM_INFO64_COUNT;
  return KERN_SUCCESS;
}

// Read-only, so any new value gives EPERM. Memory and CPU names read proc files, and the rest read
// the host section.
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t) {
  const std::string n = name ? name : "";
  // A name switched to fail answers as unknown, with ENOENT.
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
  // The count of cpuN lines, which is 0 when stat is unreadable, unlike the host section's floor
  // of one.
  if (n == "hw.ncpu" || n == "hw.logicalcpu") return give_i32(static_cast<int64_t>(cpu_ticks().size()), oldp, oldlenp);

  const Json host = host_section();
  if (n == "machdep.cpu.brand_string") {
    if (!host.contains("chip") || !host["chip"].is_string()) return unknown();
    const std::string chip = host["chip"].get<std::string>();
    // The size includes the NUL, so a caller asking for the length gets room for it.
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
  // Names such as "hw.perflevel1.logicalcpu": the digits pick a level and the rest names a field.
  // With the 8-CPU default this gives 2.
  const std::string prefix = "hw.perflevel";
  if (n.starts_with(prefix)) {
    size_t i = 0;
    auto [p, ec] = std::from_chars(n.data() + prefix.size(), n.data() + n.size(), i);
    // Missing digits, an index past the levels or a level that is not an object all answer
    // unknown.
    if (ec != std::errc() || i >= levels.size() || !levels[i].is_object()) return unknown();
    // An unknown field, or one holding the wrong JSON type, falls through to unknown below.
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

void set_proc_root(std::filesystem::path root) {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.proc_root = std::move(root);
}

// Sums every CPU after the folding in cpu_ticks, so iowait counts as idle and irq, softirq and
// steal as busy. None when stat has no cpuN lines.
std::optional<std::pair<uint64_t, uint64_t>> machine_ticks() {
  auto ticks = cpu_ticks();
  if (ticks.empty()) return std::nullopt;
  uint64_t busy = 0, total = 0;
  for (const auto& t : ticks) {
    busy += t[CPU_STATE_USER] + t[CPU_STATE_SYSTEM] + t[CPU_STATE_NICE];
    total += t[CPU_STATE_USER] + t[CPU_STATE_SYSTEM] + t[CPU_STATE_NICE] + t[CPU_STATE_IDLE];
  }
  return std::make_pair(busy, total);
}

std::vector<std::string> calls() {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  // Oldest first, at most kLogCap entries.
  return {s.calls.begin(), s.calls.end()};
}

void clear_calls() {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.calls.clear();
}

// The name must match a logged entry exactly, and nothing here stops a call from failing once it
// is set.
void fail(const std::string& call) {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.failing.insert(call);
}

}  // namespace platform::host_stats
