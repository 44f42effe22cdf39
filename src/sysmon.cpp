/*
 * Collects macOS machine statistics and renders them as JSON. It builds a full Snapshot on
 * request, and a background sampler adds a compact Point every five seconds to a bounded history.
 * CPU load is the difference of tick counters between two calls on one Baseline; the snapshot path
 * and the sampler own separate baselines, so neither shortens the other's interval. Temperatures
 * come from private HID functions resolved once into a leaked SensorClient whose lock serialises
 * reads, and processes come from one run of ps. The history deque is shared under its own mutex.
 */
#include "sysmon.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/base/thread_name.h"
#include "platform/mac/host_stats.h"
#include "platform/mac/iokit_stats.h"
#include "platform/mac/process_info.h"
#include "platform/mac/spawn.h"
#include "utf8.h"

namespace sysmon {
namespace {

namespace hid = platform::hid_sensors;
namespace host = platform::host_stats;
namespace io = platform::iokit_stats;
using namespace std::chrono_literals;

// Each process ranking lists at most six entries.
constexpr size_t kTopCount = 6;
constexpr uint32_t kMaxPerfLevels = 8;
// history_json serves at most 60 minutes. At one point per five seconds a minute holds 12 points,
// so a request is capped at 720 points.
constexpr uint32_t kHistoryMinutesCap = 60;
constexpr uint64_t kPointsPerMinute = 12;

// ---- text ----

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ---- arithmetic that never overflows ----

uint64_t sat_mul(uint64_t a, uint64_t b) {
  // A product or sum that would pass 2^64-1 gives 2^64-1 instead of wrapping to a small number,
  // for example a huge page count times the page size.
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Clamps into 0..4294967295: negatives become 0, and anything larger becomes the maximum.
uint32_t to_u32(int64_t v) {
  if (v <= 0) return 0;
  return v >= int64_t{0xFFFFFFFF} ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// ---- sysctl ----

// Reads an integer sysctl into a zeroed 8-byte integer.
std::optional<uint64_t> sysctl_u64(const char* name) {
  // Starts at zero, so a value shorter than 8 bytes leaves the upper bytes 0. Any failure of the
  // call gives none.
  uint64_t v = 0;
  size_t len = sizeof v;
  if (host::sysctlbyname(name, &v, &len, nullptr, 0) != 0) return std::nullopt;
  return v;
}

// ---- CoreFoundation helpers ----

// A CFString made from text, released by its owner.
platform::cf::Owned<CFStringRef> make_string(const std::string& text) {
  return platform::cf::Owned<CFStringRef>(
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
}

// A boolean as 0 or 1, a number as a signed 64-bit integer (whatever the
// conversion reports), anything else nothing.
std::optional<int64_t> integer_value(CFTypeRef v) {
  if (!v) return std::nullopt;
  if (CFGetTypeID(v) == CFBooleanGetTypeID()) {
    return CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? 1 : 0;
  }
  if (CFGetTypeID(v) == CFNumberGetTypeID()) {
    int64_t n = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
    return n;
  }
  return std::nullopt;
}

// ---- process-wide cells (leaked: the sampler may run while the process exits) ----

Baseline& snapshot_baseline() {
  // The CPU baseline of the snapshot path, kept apart from the sampler's.
  static Baseline* b = new Baseline;
  return *b;
}

Baseline& sampler_baseline() {
  static Baseline* b = new Baseline;
  return *b;
}

struct History {
  std::mutex lock;
  std::deque<Point> points;
};

History& history_cell() {
  static History* h = new History;
  return *h;
}

// Total order of doubles (as the bits say), for sorting by a key.
int64_t order_key(double d) {
  // Reinterprets the bits as a signed integer. For negatives the non-sign bits are flipped, so
  // more negative doubles get smaller keys (-2.0 sorts below -1.0), and every value, NaN included,
  // gets a fixed place in the order, which plain < on doubles does not give a sort.
  auto bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

double key_of(const Proc& p, ProcKey key) {
  return key == ProcKey::Cpu ? static_cast<double>(p.cpu) : static_cast<double>(p.mem);
}

// Parses a float the way the system's number parser does: an optional sign,
// digits with an optional point and exponent, or inf/infinity/nan.
std::optional<float> parse_f32(std::string_view s) {
  // from_chars takes no leading '+', so one is stripped here. "+-1" is refused because the
  // stripped text would otherwise parse as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters refuse the whole field, so "1.5%" gives none.
  if (p != s.data() + s.size()) return std::nullopt;
  // Out of range: the nearest value, as the system's parser gives.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v unchanged when the value is out of range, so the text is parsed again as
    // a double to learn its sign and size: "1e40" gives infinity and "-1e-50" gives -0.0.
    double d = 0;
    std::from_chars(s.data(), s.data() + s.size(), d);
    return std::fabs(d) < 1 ? (std::signbit(d) ? -0.0f : 0.0f)
                            : (std::signbit(d) ? -std::numeric_limits<float>::infinity()
                                               : std::numeric_limits<float>::infinity());
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  // One '+' is allowed. "++5", "-5" and "+-5" are refused, and so is a value above 2^64-1, which
  // from_chars reports as out of range.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits off the next field: skips white space, then takes up to the next
// white space. Nothing when no white space follows the field.
std::optional<std::string_view> next_field(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !is_space(rest[j])) ++j;
  // Requiring white space after the field keeps the last field, the process name with any spaces
  // in it, inside rest. For " 12.5 2048 Safari" the first call takes "12.5", the second takes
  // "2048", and " Safari" remains. For the line "12.5 2048" the second call gives none.
  if (j == rest.size()) return std::nullopt;
  auto field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

json::Json opt_f64(const std::optional<double>& v) { return v ? json::f64(*v) : json::Json(nullptr); }
json::Json opt_f32(const std::optional<float>& v) { return v ? json::f32(*v) : json::Json(nullptr); }

json::Json procs_json(const std::vector<Proc>& list) {
  json::Json out = json::Json::array();
  for (const auto& p : list) {
    out.push_back({{"name", p.name}, {"cpu", json::f32(p.cpu)}, {"mem", p.mem}, {"count", p.count}});
  }
  return out;
}

// The highest reading in the group, or none when no sensor belongs to it.
std::optional<double> highest(const std::vector<Sensor>& sensors, std::string_view group) {
  std::optional<double> best;
  for (const auto& s : sensors) {
    if (s.group == group && (!best || s.celsius > *best)) best = s.celsius;
  }
  return best;
}

}  // namespace

// ---------------------------------------------------------------- sensors

std::string sensor_group(std::string_view name) {
  // Lower-cases ASCII letters, then tests substrings in this order, so a name containing both
  // "cpu" and "nand" is cpu. "PMU tdie3" becomes cpu, "NAND CH0 temp" ssd and "gas gauge battery"
  // battery.
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](const char* part) { return lower.find(part) != std::string::npos; };
  if (has("tdie") || has("cpu") || has("soc") || has("acc")) return "cpu";
  if (has("nand")) return "ssd";
  if (has("batter")) return "battery";
  return "other";
}

std::optional<Limit> group_limit(std::string_view group) {
  // Two thresholds for each known group, written as the sensor's limit pair; "other" gets none.
  if (group == "cpu") return Limit{85, 105};
  if (group == "ssd") return Limit{55, 70};
  if (group == "battery") return Limit{35, 45};
  return std::nullopt;
}

SensorClient& init_hid_sensors() {
  // Built once under the language's guard for static locals, and never freed. All six functions
  // must resolve and both the client and the service list must be created; otherwise available
  // stays false and read_temps returns nothing.
  static SensorClient* client = [] {
    auto* c = new SensorClient;
    auto create = reinterpret_cast<hid::ClientCreateFn>(hid::lookup("IOHIDEventSystemClientCreate"));
    auto set_matching = reinterpret_cast<hid::SetMatchingFn>(hid::lookup("IOHIDEventSystemClientSetMatching"));
    auto copy_services = reinterpret_cast<hid::CopyServicesFn>(hid::lookup("IOHIDEventSystemClientCopyServices"));
    auto copy_property = reinterpret_cast<hid::CopyPropertyFn>(hid::lookup("IOHIDServiceClientCopyProperty"));
    c->copy_event = reinterpret_cast<hid::CopyEventFn>(hid::lookup("IOHIDServiceClientCopyEvent"));
    c->get_float_value = reinterpret_cast<hid::GetFloatValueFn>(hid::lookup("IOHIDEventGetFloatValue"));
    if (!create || !set_matching || !copy_services || !copy_property || !c->copy_event || !c->get_float_value) {
      return c;
    }
    hid::IOHIDEventSystemClientRef system = create(kCFAllocatorDefault);
    if (!system) return c;
    c->system = system;
    {
      // The matching dictionary limits the client to services whose primary usage page and primary
      // usage equal these two numbers.
      const int32_t page = 0xFF00, usage = 5;
      const platform::cf::Owned<CFStringRef> keys[2] = {make_string("PrimaryUsagePage"), make_string("PrimaryUsage")};
      const platform::cf::Owned<CFNumberRef> values[2] = {
          platform::cf::Owned<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &page)),
          platform::cf::Owned<CFNumberRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &usage))};
      const void* raw_keys[2] = {keys[0].get(), keys[1].get()};
      const void* raw_values[2] = {values[0].get(), values[1].get()};
      const platform::cf::Owned<CFDictionaryRef> matching(
          CFDictionaryCreate(kCFAllocatorDefault, raw_keys, raw_values, 2, &kCFTypeDictionaryKeyCallBacks,
                             &kCFTypeDictionaryValueCallBacks));
      set_matching(system, matching.get());
    }
    CFArrayRef services = copy_services(system);
    if (!services) return c;
    // The array is kept in the client because the service references stored below are not retained
    // on their own; keeping the array keeps them alive.
    c->service_array = services;
    const auto product = make_string("Product");
    for (CFIndex i = 0; i < CFArrayGetCount(services); ++i) {
      auto service = static_cast<hid::IOHIDServiceClientRef>(CFArrayGetValueAtIndex(services, i));
      // A service without a product name gives none.
      const platform::cf::Owned<CFTypeRef> prop(copy_property(service, product.get()));
      std::optional<std::string> name;
      if (prop && CFGetTypeID(prop.get()) == CFStringGetTypeID()) name = cf_string(static_cast<CFStringRef>(prop.get()));
      // A service whose product name is missing or empty is left out.
      if (name && !name->empty()) c->services.emplace_back(*name, service);
    }
    // Set last, so the client counts as available only after every step above succeeded.
    c->available = true;
    return c;
  }();
  return *client;
}

std::optional<Sensor> read_sensor(const SensorClient& client, const std::string& name,
                                  hid::IOHIDServiceClientRef service) {
  const platform::cf::Owned<hid::IOHIDEventRef> event(
      client.copy_event(service, hid::kIOHIDEventTypeTemperature, 0, 0));
  if (!event) return std::nullopt;
  const double celsius = client.get_float_value(event.get(), hid::kIOHIDEventFieldTemperatureLevel);
  // Only readings strictly between 1 and 150 °C count. NaN fails the test too, so a bogus value
  // gives no sensor.
  if (!(celsius > 1 && celsius < 150)) return std::nullopt;
  std::string group = sensor_group(name);
  auto limit = group_limit(group);
  return Sensor{name, celsius, std::move(group), limit};
}

std::vector<Sensor> merge_by_name(std::vector<Sensor> readings) {
  // Sorts stably by name, then collapses equal names into one entry with the highest reading: two
  // "PMU tdie1" readings of 40 and 45 give one entry at 45.
  std::stable_sort(readings.begin(), readings.end(), [](const Sensor& a, const Sensor& b) { return a.name < b.name; });
  std::vector<Sensor> out;
  for (auto& r : readings) {
    if (!out.empty() && out.back().name == r.name) {
      out.back().celsius = std::max(out.back().celsius, r.celsius);
    } else {
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Sensor> read_temps() {
  SensorClient& client = init_hid_sensors();
  if (!client.available) return {};
  std::vector<Sensor> readings;
  {
    // The lock serialises service reads between the snapshot path and the sampler thread. Merging
    // runs after it is released.
    std::lock_guard<std::mutex> g(client.lock);
    for (const auto& [name, service] : client.services) {
      if (auto s = read_sensor(client, name, service)) readings.push_back(std::move(*s));
    }
  }
  return merge_by_name(std::move(readings));
}

// ---------------------------------------------------------------- CPU and GPU

std::optional<PerfLevel> read_perf_level(uint32_t index) {
  const std::string prefix = "hw.perflevel" + std::to_string(index);
  auto count = sysctl_u64((prefix + ".logicalcpu").c_str());
  if (!count) return std::nullopt;
  // The count is capped at 2^32-1, and the name is "" when its sysctl cannot be read.
  return PerfLevel{sysctl_string((prefix + ".name").c_str()), static_cast<uint32_t>(std::min<uint64_t>(*count, 0xFFFFFFFFu))};
}

std::vector<PerfLevel> init_perf_levels() {
  // At most eight levels are read, and none when hw.nperflevels is missing. Levels with no logical
  // CPUs are dropped, and the rest are reversed from sysctl index order.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sysctl_u64("hw.nperflevels").value_or(0), kMaxPerfLevels));
  std::vector<PerfLevel> levels;
  for (uint32_t i = 0; i < n; ++i) {
    auto level = read_perf_level(i);
    if (level && level->count > 0) levels.push_back(std::move(*level));
  }
  std::reverse(levels.begin(), levels.end());
  return levels;
}

std::vector<PerfLevel> perf_levels() {
  // Read once and leaked; each call returns a copy.
  static const std::vector<PerfLevel>* levels = new std::vector<PerfLevel>(init_perf_levels());
  return *levels;
}

Cpu load_between(const std::optional<std::vector<Ticks>>& previous, const std::vector<Ticks>& current) {
  Cpu cpu;
  // Without a previous sample the counters are measured from zero. With one, only the cores
  // present in both samples are compared.
  const size_t n = previous ? std::min(previous->size(), current.size()) : current.size();
  double sum = 0;
  for (size_t c = 0; c < n; ++c) {
    const Ticks before = previous ? (*previous)[c] : Ticks{};
    uint64_t total = 0;
    uint32_t idle = 0;
    for (int s = 0; s < host::CPU_STATE_MAX; ++s) {
      // Unsigned 32-bit subtraction wraps modulo 2^32, so a counter that wrapped between samples
      // still gives its true increase. Example: user 30, system 10, idle 60 and nice 0 make a
      // total of 100 and a load of 40%.
      const uint32_t d = current[c][static_cast<size_t>(s)] - before[static_cast<size_t>(s)];
      total += d;
      if (s == host::CPU_STATE_IDLE) idle = d;
    }
    const float load = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(total - idle) * 100.0 / static_cast<double>(total));
    cpu.cores.push_back(load);
    sum += load;
  }
  // The total is the mean of the per-core loads, and 0 when there are no cores.
  cpu.total = n == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(n));
  return cpu;
}

Cpu cpu_load(Baseline& baseline) {
  host::natural_t count = 0;
  host::processor_info_array_t info = nullptr;
  host::natural_t info_count = 0;
  if (host::host_processor_info(host::mach_host_self(), host::PROCESSOR_CPU_LOAD_INFO, &count, &info, &info_count) !=
          host::KERN_SUCCESS ||
      !info) {
    return Cpu{};
  }
  std::vector<Ticks> current;
  // Bounded by both the reported processor count and the array length, so a short array is never
  // read past its end.
  const size_t cpus = std::min<size_t>(count, info_count / host::CPU_STATE_MAX);
  for (size_t c = 0; c < cpus; ++c) {
    Ticks t;
    for (size_t s = 0; s < t.size(); ++s) t[s] = static_cast<uint32_t>(info[c * host::CPU_STATE_MAX + s]);
    current.push_back(t);
  }
  host::vm_deallocate(host::mach_task_self(), reinterpret_cast<host::vm_address_t>(info),
                      info_count * sizeof(host::integer_t));
  // A failed kernel call returned above and left the baseline as it was. The comparison and the
  // swap run under one lock, so two callers sharing a baseline each measure from the other's
  // sample.
  std::lock_guard<std::mutex> g(baseline.lock);
  Cpu cpu = load_between(baseline.ticks, current);
  baseline.ticks = std::move(current);
  return cpu;
}

std::optional<float> gpu_load() {
  // The first matching accelerator is used. Its handle is released right after the property copy,
  // whatever that copy gave.
  io::io_service_t service = io::IOServiceGetMatchingService(io::kIOMainPortDefault, io::IOServiceMatching("IOAccelerator"));
  if (!service) return std::nullopt;
  const platform::cf::Owned<CFTypeRef> stats(io::IORegistryEntryCreateCFProperty(
      service, make_string("PerformanceStatistics").get(), kCFAllocatorDefault, 0));
  io::IOObjectRelease(service);
  if (!stats) return std::nullopt;
  std::optional<float> out;
  if (CFGetTypeID(stats.get()) == CFDictionaryGetTypeID()) {
    auto v = static_cast<CFTypeRef>(
        CFDictionaryGetValue(static_cast<CFDictionaryRef>(stats.get()), make_string("Device Utilization %").get()));
    int64_t n = 0;
    if (v && CFGetTypeID(v) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n)) {
      // Utilisation is read as an integer and clamped to 0..100.
      out = static_cast<float>(std::clamp<int64_t>(n, 0, 100));
    }
  }
  return out;
}

std::string sysctl_string(const char* name) {
  char buf[128] = {};
  size_t len = sizeof buf;
  // Any failure of the call gives "".
  if (host::sysctlbyname(name, buf, &len, nullptr, 0) != 0) return "";
  std::string text = utf8::lossy(std::string_view(buf, std::min(len, sizeof buf)));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::string(utf8::trim(text));
}

std::optional<std::string> cf_string(CFStringRef str) {
  if (!str) return std::nullopt;
  char buf[128] = {};
  // Text that needs more than 127 bytes does not fit and gives none.
  if (!CFStringGetCString(str, buf, sizeof buf, kCFStringEncodingUTF8)) return std::nullopt;
  return utf8::lossy(std::string_view(buf, ::strnlen(buf, sizeof buf)));
}

// ---------------------------------------------------------------- snapshot

Memory read_memory() {
  Memory m;
  m.total = sysctl_u64("hw.memsize").value_or(0);
  // Pressure defaults to 1 when unreadable, and only its low byte is kept.
  m.pressure = static_cast<uint8_t>(sysctl_u64("kern.memorystatus_vm_pressure_level").value_or(1) & 0xFF);
  // The page size falls back to 16384 bytes when unreadable.
  const uint64_t page = sysctl_u64("vm.pagesize").value_or(16384);

  host::VmStatistics64 vm{};
  host::natural_t count = host::HOST_VM_INFO64_COUNT;
  if (host::host_statistics64(host::mach_host_self(), host::HOST_VM_INFO64, reinterpret_cast<host::host_info64_t>(&vm),
                              &count) == host::KERN_SUCCESS) {
    const uint64_t internal = vm.internal_page_count;
    const uint64_t purgeable = vm.purgeable_count;
    // App memory is internal pages minus purgeable ones, floored at 0; the purgeable pages count
    // as cached instead. With 100000 internal and 20000 purgeable pages of 16384 bytes, app memory
    // is 1310720000 bytes.
    m.app = sat_mul(internal > purgeable ? internal - purgeable : 0, page);
    m.wired = sat_mul(vm.wire_count, page);
    m.compressed = sat_mul(vm.compressor_page_count, page);
    m.cached = sat_mul(static_cast<uint64_t>(vm.external_page_count) + purgeable, page);
    // Used memory is app plus wired plus compressed, each addition saturating.
    m.used = sat_add(sat_add(m.app, m.wired), m.compressed);
  }

  host::XswUsage swap{};
  size_t len = sizeof swap;
  if (host::sysctlbyname("vm.swapusage", &swap, &len, nullptr, 0) == 0 && len > 23) {
    m.swap_total = swap.total;
    m.swap_used = swap.used;
  }
  return m;
}

std::optional<int64_t> battery_value(uint32_t service, std::string_view name) {
  // A dotted name reads a key inside a dictionary property: "AdapterDetails.Watts" reads Watts
  // from the AdapterDetails dictionary. Without a dot the property itself is read as an integer or
  // boolean.
  const auto dot = name.find('.');
  const std::string property(name.substr(0, dot));
  const platform::cf::Owned<CFTypeRef> value(
      io::IORegistryEntryCreateCFProperty(service, make_string(property).get(), kCFAllocatorDefault, 0));
  if (!value) return std::nullopt;
  if (dot == std::string_view::npos) return integer_value(value.get());
  if (CFGetTypeID(value.get()) != CFDictionaryGetTypeID()) return std::nullopt;
  return integer_value(static_cast<CFTypeRef>(CFDictionaryGetValue(
      static_cast<CFDictionaryRef>(value.get()), make_string(std::string(name.substr(dot + 1))).get())));
}

std::optional<Battery> read_battery() {
  io::io_service_t service =
      io::IOServiceGetMatchingService(io::kIOMainPortDefault, io::IOServiceMatching("AppleSmartBattery"));
  if (!service) return std::nullopt;
  std::optional<Battery> out;
  // No matching service, or a BatteryInstalled that is missing or 0, gives no battery.
  if (battery_value(service, "BatteryInstalled").value_or(0) != 0) {
    auto get = [&](const char* name) { return battery_value(service, name); };
    Battery b;
    b.percent = static_cast<uint8_t>(std::clamp<int64_t>(get("CurrentCapacity").value_or(0), 0, 100));
    b.max_mah = to_u32(get("AppleRawMaxCapacity").value_or(0));
    b.design_mah = to_u32(get("DesignCapacity").value_or(0));
    b.cycles = to_u32(get("CycleCount").value_or(0));
    // Health is max capacity over design capacity in percent, capped at 100. 4500 of 5000 gives
    // 90, and a design capacity of 0 gives 0.
    b.health = b.design_mah == 0
                   ? 0
                   : static_cast<uint8_t>(std::min<uint64_t>(uint64_t{b.max_mah} * 100 / b.design_mah, 100));
    // The raw temperature is divided by 100, so 3050 gives 30.5.
    b.celsius = static_cast<double>(get("Temperature").value_or(0)) / 100.0;
    // A missing flag compares unequal to 1 and reads as false.
    b.charging = get("IsCharging") == 1;
    b.external = get("ExternalConnected") == 1;
    // Only 1..65534 counts as a time remaining; any other value leaves minutes empty.
    if (auto m = get("TimeRemaining"); m && *m >= 1 && *m <= 65534) b.minutes = static_cast<uint32_t>(*m);
    if (auto w = get("AdapterDetails.Watts"); w && *w > 0) b.adapter_w = to_u32(*w);
    // In floating point: the product of two registry integers may not fit in 64 bits.
    b.battery_w = static_cast<double>(get("Voltage").value_or(0)) * static_cast<double>(get("InstantAmperage").value_or(0)) /
                  1'000'000.0;
    out = b;
  }
  io::IOObjectRelease(service);
  return out;
}

std::vector<Proc> parse_ps(std::string_view output) {
  // The output is decoded leniently first. by_name's keys are views into this text, which outlives
  // the loop, and they map to indices rather than pointers because out grows.
  const std::string text = utf8::lossy(output);
  std::unordered_map<std::string_view, size_t> by_name;  // into `out`, in order of first appearance
  std::vector<Proc> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view rest(text.data() + start, end - start);
    start = end + 1;
    auto cpu_field = next_field(rest);
    if (!cpu_field) continue;
    auto mem_field = next_field(rest);
    if (!mem_field) continue;
    auto cpu = parse_f32(*cpu_field);
    auto kib = parse_u64(*mem_field);
    // A line that lacks a field or whose numbers fail to parse is skipped.
    if (!cpu || !kib) continue;
    const std::string_view name = utf8::trim(rest);
    // Processes sharing a name merge into one entry. The lines "1.5 1000 Safari" and "2.0 3000
    // Safari" give cpu 3.5, mem 4096000 bytes and count 2.
    auto [it, fresh] = by_name.try_emplace(name, out.size());
    if (fresh) out.push_back(Proc{std::string(name), 0, 0, 0});
    Proc& p = out[it->second];
    p.cpu += *cpu;
    p.mem = sat_add(p.mem, sat_mul(*kib, 1024));
    if (p.count < std::numeric_limits<uint32_t>::max()) ++p.count;
  }
  return out;
}

std::vector<Proc> procs_top(const std::vector<Proc>& all, ProcKey key) {
  // Sorted by reference: only the winners are copied.
  std::vector<const Proc*> sorted;
  sorted.reserve(all.size());
  for (const Proc& p : all) sorted.push_back(&p);
  // Sorts descending by key. The stable sort keeps first-appearance order among ties, and the
  // first six entries are copied.
  std::stable_sort(sorted.begin(), sorted.end(), [key](const Proc* a, const Proc* b) {
    return order_key(key_of(*a, key)) > order_key(key_of(*b, key));
  });
  std::vector<Proc> out;
  for (size_t i = 0; i < sorted.size() && i < kTopCount; ++i) out.push_back(*sorted[i]);
  return out;
}

TopProcs procs() {
  // Every column name ends in '=', which suppresses the header line, and LC_ALL=C keeps the
  // decimal point a '.' as parse_f32 expects. A failed run gives empty rankings.
  auto out = platform::spawn::run("/bin/ps", {"-Aceo", "pcpu=,rss=,comm="}, {{"LC_ALL", "C"}});
  if (!out) return {};
  const auto all = parse_ps(out->out);
  return TopProcs{procs_top(all, ProcKey::Cpu), procs_top(all, ProcKey::Mem)};
}

std::optional<double> system_power() {
  auto w = smc::read("PSTR");
  // Only readings strictly between 0 and 2000 count; NaN fails the test too.
  if (w && *w > 0 && *w < 2000) return w;
  return std::nullopt;
}

Snapshot snapshot() {
  Snapshot s;
  s.chip = sysctl_string("machdep.cpu.brand_string");
  // The performance levels are read before cpu_load because its result replaces s.cpu as a whole;
  // the groups are then moved into it.
  auto groups = perf_levels();
  s.cpu = cpu_load(snapshot_baseline());
  s.cpu.groups = std::move(groups);
  s.memory = read_memory();
  s.gpu = gpu_load();
  s.temps = read_temps();
  s.fans = smc::fans();
  namespace pi = platform::process_info;
  if (const pi::NSProcessInfo* info = pi::processInfo()) {
    // The thermal state is clamped to 0..3 and keeps its default when no process info is
    // available.
    s.thermal = static_cast<uint8_t>(std::clamp<int64_t>(pi::thermalState(info), 0, 3));
  }
  s.power_w = system_power();
  s.battery = read_battery();
  s.procs = procs();
  return s;
}

Snapshot empty_snapshot() { return Snapshot{}; }

json::Json to_json(const Snapshot& s) {
  // Each optional field, such as gpu, power_w, battery or a sensor's limit, is written as null
  // when absent. A limit is written as a two-number array.
  json::Json cores = json::Json::array();
  for (float c : s.cpu.cores) cores.push_back(json::f32(c));
  json::Json groups = json::Json::array();
  for (const auto& g : s.cpu.groups) groups.push_back({{"name", g.name}, {"count", g.count}});
  json::Json temps = json::Json::array();
  for (const auto& t : s.temps) {
    temps.push_back({{"name", t.name},
                     {"celsius", json::f64(t.celsius)},
                     {"group", t.group},
                     {"limit", t.limit ? json::Json::array({json::f64(t.limit->first), json::f64(t.limit->second)})
                                       : json::Json(nullptr)}});
  }
  json::Json fans = json::Json::array();
  for (const auto& f : s.fans) {
    fans.push_back({{"rpm", json::f64(f.rpm)}, {"min", opt_f64(f.min)}, {"max", opt_f64(f.max)}, {"target", opt_f64(f.target)}});
  }
  json::Json battery = nullptr;
  if (s.battery) {
    const Battery& b = *s.battery;
    battery = {{"percent", b.percent},     {"health", b.health},           {"max_mah", b.max_mah},
               {"design_mah", b.design_mah}, {"cycles", b.cycles},         {"celsius", json::f64(b.celsius)},
               {"charging", b.charging},   {"external", b.external},       {"minutes", json::opt(b.minutes)},
               {"adapter_w", json::opt(b.adapter_w)}, {"battery_w", json::f64(b.battery_w)}};
  }
  const Memory& m = s.memory;
  return {{"chip", s.chip},
          {"cpu", {{"total", json::f32(s.cpu.total)}, {"cores", cores}, {"groups", groups}}},
          {"memory",
           {{"total", m.total}, {"used", m.used}, {"swap_total", m.swap_total}, {"swap_used", m.swap_used},
            {"app", m.app}, {"wired", m.wired}, {"compressed", m.compressed}, {"cached", m.cached},
            {"pressure", m.pressure}}},
          {"gpu", opt_f32(s.gpu)},
          {"temps", temps},
          {"fans", fans},
          {"thermal", s.thermal},
          {"power_w", opt_f64(s.power_w)},
          {"battery", battery},
          {"procs", {{"cpu", procs_json(s.procs.cpu)}, {"mem", procs_json(s.procs.mem)}}}};
}

// ---------------------------------------------------------------- history

json::Json to_json(const Point& p) {
  return {{"t", p.t},
          {"cpu", json::f32(p.cpu)},
          {"gpu", opt_f32(p.gpu)},
          {"cpu_temp", opt_f64(p.cpu_temp)},
          {"ssd_temp", opt_f64(p.ssd_temp)},
          {"rpm", opt_f64(p.rpm)},
          {"power", opt_f64(p.power)}};
}

Point sample(Baseline& baseline) {
  Point p;
  // Temperatures are read once, and both group maxima come from that one reading.
  const auto sensors = read_temps();
  const auto since_epoch = platform::clock::wall_now().time_since_epoch();
  // A clock set before the epoch gives t 0 instead of a wrapped negative.
  p.t = since_epoch.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count())
                                : 0;
  // Only the total is kept. It covers the time since this baseline's previous call, normally five
  // seconds.
  p.cpu = cpu_load(baseline).total;
  p.gpu = gpu_load();
  p.cpu_temp = highest(sensors, "cpu");
  p.ssd_temp = highest(sensors, "ssd");
  // The speed of the fastest fan, or none when no fan gives a finite reading.
  const uint32_t n = smc::fan_count();
  for (uint32_t i = 0; i < n; ++i) {
    auto rpm = smc::read("F" + std::to_string(i) + "Ac");
    // A garbage speed is no speed: it would win or lose the comparison by accident.
    if (rpm && std::isfinite(*rpm) && (!p.rpm || *rpm > *p.rpm)) p.rpm = rpm;
  }
  p.power = system_power();
  return p;
}

void record(const Point& p) {
  History& h = history_cell();
  std::lock_guard<std::mutex> g(h.lock);
  while (h.points.size() >= kHistoryCap) h.points.pop_front();
  h.points.push_back(p);
}

void sampler_loop() {
  platform::name_this_thread("sampler");
  Baseline& baseline = sampler_baseline();
  // A first reading primes the baseline, so the first recorded point covers five seconds rather
  // than all the time since the counters started. The loop never returns.
  cpu_load(baseline);
  while (true) {
    platform::clock::sleep_for(5s);
    record(sample(baseline));
  }
}

bool start_sampler() { return platform::clock::spawn(sampler_loop); }

std::vector<Point> history(uint32_t minutes) {
  History& h = history_cell();
  std::lock_guard<std::mutex> g(h.lock);
  // Computed in 64 bits, so a large minute count cannot overflow. The result is the newest
  // minutes*12 points, or all there are: 10 minutes ask for 120.
  const uint64_t wanted = uint64_t{minutes} * kPointsPerMinute;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(h.points.size(), wanted));
  return {h.points.end() - static_cast<long>(n), h.points.end()};
}

json::Json history_json(uint32_t minutes) {
  json::Json out = json::Json::array();
  // Minutes are capped at 60, so the JSON holds at most 720 points.
  for (const auto& p : history(std::min(minutes, kHistoryMinutesCap))) out.push_back(to_json(p));
  return out;
}

}  // namespace sysmon
