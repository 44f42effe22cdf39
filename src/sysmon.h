// The hardware monitor: sensors, load, the "sysmon" snapshot and the
// sampler's hour of history.
//
// Measuring (used by the snapshot, the sampler and the fan-helper daemon):
//   read_temps()       the HID temperature sensors, one per distinct name,
//                      sorted by name, with their group ("cpu", "ssd",
//                      "battery", "other") and the group's limit
//   cpu_load(b)        per-core and total CPU load since the caller's last
//                      call; each caller owns its Baseline, so one caller
//                      never shortens another's interval
//   gpu_load()         the GPU's utilisation, 0..100
//   perf_levels()      the CPU core groups, highest level first
//   sysctl_string(), cf_string()   system strings as UTF-8 text
//
// The snapshot (snapshot(), to_json()) adds memory, battery, fans, power,
// thermal state and the busiest processes (one run of /bin/ps, so it belongs
// on the blocking pool). No figure fails it: each missing source gives its
// fallback (0, empty text, empty list or null). empty_snapshot() is the reply
// when the work item itself ends abnormally.
//
// The sampler (start_sampler()) records a Point every 5 seconds from
// start-up on into a history of at most 720 points (one hour); history(m)
// gives the last m minutes of it, oldest first.
//
// Locks: the sensor lock for a whole read_temps() pass; each Baseline's own
// lock; the history lock only while a point is added or copied. The SMC
// lock is smc's.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"
#include "platform/mac/core_foundation.h"
#include "platform/mac/hid_sensors.h"
#include "smc.h"

namespace sysmon {

// ---------------------------------------------------------------- sensors

using Limit = std::pair<double, double>;  // low, high (°C)

struct Sensor {
  std::string name;
  double celsius = 0;
  std::string group;
  std::optional<Limit> limit;
};

// By the lower-cased name: "tdie", "cpu", "soc" or "acc" → "cpu"; "nand" →
// "ssd"; "batter" → "battery"; else "other".
std::string sensor_group(std::string_view name);
// cpu (85, 105), ssd (55, 70), battery (35, 45), other none.
std::optional<Limit> group_limit(std::string_view group);

// The sensor client: found once per process; unavailable when a function
// is missing or the system gives no client or services.
struct SensorClient {
  bool available = false;
  std::mutex lock;  // the sensor lock
  // Kept for the life of the process, with every service in it.
  platform::hid_sensors::IOHIDEventSystemClientRef system = nullptr;
  CFArrayRef service_array = nullptr;
  std::vector<std::pair<std::string, platform::hid_sensors::IOHIDServiceClientRef>> services;
  platform::hid_sensors::CopyEventFn copy_event = nullptr;
  platform::hid_sensors::GetFloatValueFn get_float_value = nullptr;
};
SensorClient& init_hid_sensors();

// One service's reading: kept only when 1 < °C < 150.
std::optional<Sensor> read_sensor(const SensorClient& client, const std::string& name,
                                  platform::hid_sensors::IOHIDServiceClientRef service);
// Stable sort by name (byte-wise), then each run of one name becomes its
// first entry with the run's highest reading.
std::vector<Sensor> merge_by_name(std::vector<Sensor> readings);
std::vector<Sensor> read_temps();

// ---------------------------------------------------------------- CPU and GPU

struct PerfLevel {
  std::string name;
  uint32_t count = 0;  // logical CPUs
};

// "hw.perflevel{i}.name" and ".logicalcpu"; nothing when the count is unreadable.
std::optional<PerfLevel> read_perf_level(uint32_t index);
// At most 8 levels, empty ones dropped, the highest index first.
std::vector<PerfLevel> init_perf_levels();
// A copy of the levels, computed once per process.
std::vector<PerfLevel> perf_levels();

struct Cpu {
  float total = 0;
  std::vector<float> cores;
  std::vector<PerfLevel> groups;  // cpu_load leaves it empty
};

// Tick counts of one CPU: user, system, idle, nice.
using Ticks = std::array<uint32_t, 4>;

struct Baseline {
  std::mutex lock;
  std::optional<std::vector<Ticks>> ticks;
};

// The load between two readings; without a previous one, since boot.
// Differences are taken modulo 2^32, so a wrapped counter still counts.
Cpu load_between(const std::optional<std::vector<Ticks>>& previous, const std::vector<Ticks>& current);
// Reads the ticks, reports the load since `baseline` and moves it on. A
// failed read gives total 0 and no cores and leaves the baseline alone.
Cpu cpu_load(Baseline& baseline);

std::optional<float> gpu_load();

// A sysctl string (128 bytes at most), trailing NULs and surrounding white
// space removed; empty on failure.
std::string sysctl_string(const char* name);
// A CoreFoundation string as UTF-8 (invalid sequences replaced); nothing
// for null or a string longer than 127 bytes.
std::optional<std::string> cf_string(CFStringRef str);

// ---------------------------------------------------------------- snapshot

struct Memory {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t swap_total = 0;
  uint64_t swap_used = 0;
  uint64_t app = 0;
  uint64_t wired = 0;
  uint64_t compressed = 0;
  uint64_t cached = 0;
  uint8_t pressure = 0;
};
Memory read_memory();

struct Battery {
  uint8_t percent = 0;
  uint8_t health = 0;
  uint32_t max_mah = 0;
  uint32_t design_mah = 0;
  uint32_t cycles = 0;
  double celsius = 0;
  bool charging = false;
  bool external = false;
  std::optional<uint32_t> minutes;
  std::optional<uint32_t> adapter_w;
  double battery_w = 0;
};

// A battery property as a signed integer: a boolean 0 or 1, a number its
// value; "AdapterDetails.Watts" reads a key inside a dictionary property.
std::optional<int64_t> battery_value(uint32_t service, std::string_view name);
// Nothing without a battery service or with "BatteryInstalled" absent or 0.
std::optional<Battery> read_battery();

struct Proc {
  std::string name;
  float cpu = 0;     // summed %CPU of the processes of that name
  uint64_t mem = 0;  // summed resident bytes
  uint32_t count = 0;
};

struct TopProcs {
  std::vector<Proc> cpu;  // at most 6, busiest first
  std::vector<Proc> mem;  // at most 6, largest first
};

enum class ProcKey { Cpu, Mem };

// Lines "%CPU RSS(KiB) NAME" (name may hold spaces) summed by exact name;
// lines that do not parse are skipped.
std::vector<Proc> parse_ps(std::string_view output);
// The 6 largest by `key`, in descending order; ties keep their order.
std::vector<Proc> procs_top(const std::vector<Proc>& all, ProcKey key);
// Runs /bin/ps; both lists empty when it cannot be run.
TopProcs procs();

struct Snapshot {
  std::string chip;
  Cpu cpu;
  Memory memory;
  std::optional<float> gpu;
  std::vector<Sensor> temps;
  std::vector<smc::Fan> fans;
  uint8_t thermal = 0;  // 0 nominal … 3 critical
  std::optional<double> power_w;
  std::optional<Battery> battery;
  TopProcs procs;
};

Snapshot snapshot();
// Every figure at its fallback: what "sysmon" answers when the snapshot's
// work item ends abnormally.
Snapshot empty_snapshot();
json::Json to_json(const Snapshot& s);

// System power from "PSTR" when readable and 0 < W < 2000.
std::optional<double> system_power();

// ---------------------------------------------------------------- history

struct Point {
  uint64_t t = 0;  // UNIX time, whole seconds
  float cpu = 0;
  std::optional<float> gpu;
  std::optional<double> cpu_temp;
  std::optional<double> ssd_temp;
  std::optional<double> rpm;
  std::optional<double> power;
};
json::Json to_json(const Point& p);

inline constexpr size_t kHistoryCap = 720;  // one hour at one point per 5 s

// One sample, with the sampler's baseline.
Point sample(Baseline& baseline);
// Appends a point, dropping the oldest beyond kHistoryCap.
void record(const Point& p);
// Starts the sampler thread; false when it could not be started.
bool start_sampler();
void sampler_loop();

// The last minutes × 12 points (fewer when the history is shorter), oldest first.
std::vector<Point> history(uint32_t minutes);
// The "sysmon_history" reply: history(min(minutes, 60)) as a JSON array.
json::Json history_json(uint32_t minutes);

}  // namespace sysmon
