// The simulated Mac's thermal machine: the SMC's fans and keys, the
// temperature sensors and the heat that load puts into them.
//
// Both the user application and the root fan-helper daemon talk to the same
// SMC, so its state lives in a file, $TMPDIR/tessaron-sim/smc-state.json,
// a platform::StateFile (platform/sim/state_file.h): read and written under
// an exclusive file lock (flock on smc-state.lock), written whole, a damaged
// one set aside and the state seeded again; every access by either process
// sees the other's writes. Each process keeps the state it last read or
// wrote; a look at it costs one stat() of the file while the file is
// unchanged.
//
// Nothing runs in the background. Each access first advances the physics by
// the time that passed on platform::clock since the last access (at most
// 10 minutes, by then everything has settled):
//   - heat: each sensor moves toward idle + gain × load − cooling × fan share
//     with a time constant of 20 s; the load is the CPU's (or the GPU's, for
//     sensors the GPU heats), the fan share the fans' mean position between
//     their minimum and maximum;
//   - the system's fan law: a fan the program has not taken (mode key 0)
//     gets target = min + (max − min) × clamp((hottest CPU sensor − 65) / 25);
//   - each fan's actual speed moves toward its target (clamped to its
//     limits) with a time constant of 1 s.
// The CPU load is this machine's real one (from /proc/stat, re-measured at
// most once a second) unless machine.json fixes it.
//
// Seeds, read when the state file is first made:
//   "smc":     { "mode_key": "md" or "Md", "fan_type": "flt " or "fpe2",
//                "fans": [{"min": 1200, "max": 5700}, …],
//                "power": {"idle": W, "cpu": W at full load, "gpu": W},
//                "keys": {"ABCD": {"type": "ui16", "bytes": "04b0",
//                                  "writable": true, "size": 2}} }
//   "sensors": { "load": null or percent, "sensors": [{"name": …, "heat":
//                "cpu" | "gpu", "idle": °C, "gain": °C, "cooling": °C}, …] }
//   "gpu":     { "service": true, "utilization": percent }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::smc_state {

struct Fan {
  double min = 0;
  double max = 0;
  double actual = 0;             // rpm now
  double target = 0;             // the target key's value
  bool forced = false;           // mode key 1: the program drives the fan
  std::optional<double> stuck;   // failure switch: turns at this speed whatever it is told
};

struct Sensor {
  std::string name;   // the HID service's "Product"; empty: a service without one
  std::string heat;   // "cpu" or "gpu": which load heats it
  double idle = 40;
  double gain = 0;
  double cooling = 0;
  double celsius = 0;
  std::optional<double> pinned;  // a fixed reading (tests)
};

// A key beyond the fans, power and temperatures (seeded from "smc"."keys").
struct ExtraKey {
  std::string type;            // four characters
  std::vector<uint8_t> bytes;
  uint32_t size = 0;           // reported data size (may differ from bytes.size())
  bool writable = false;
};

// One accepted write, kept for tests in both processes.
struct Write {
  std::string key;
  std::vector<uint8_t> bytes;
  int64_t at_ns = 0;           // platform::clock instant
};

struct State {
  int64_t stamp_ns = 0;        // instant the physics last ran to
  std::string mode_key = "md";
  std::string fan_type = "flt ";
  std::vector<Fan> fans;
  std::vector<Sensor> sensors;
  std::optional<double> fixed_load;  // CPU percent; none: the real load
  double cpu_load = 0;
  double gpu_load = 0;
  uint64_t busy_ticks = 0;
  uint64_t total_ticks = 0;
  int64_t load_stamp_ns = 0;
  double idle_watts = 4.5;
  double cpu_watts = 28;
  double gpu_watts = 18;
  std::map<std::string, ExtraKey> extra;
  // Failure switches.
  bool no_service = false;                    // no AppleSMC in the registry
  bool open_refused = false;                  // the user client refuses to open
  std::map<std::string, int32_t> call_errors; // key -> IOKit return code of every call on it
  std::map<std::string, uint8_t> refusals;    // key -> SMC result byte
  std::vector<Write> writes;                  // the latest 64
};

// Runs `fn` on the state under the file lock, after the physics has run up
// to now, and saves the state afterwards.
void with_state(const std::function<void(State&)>& fn);
// The same for callers that often only look: `fn` returns whether it
// changed the state, and the file is written only when it did. The physics
// that time brings is kept in this process's memory until then (every
// process advances the file's state by the time since it was written). An
// unchanged file is not parsed again: the process keeps the state it last
// read or wrote, advanced to now. False when a change could not be kept
// (the file could not be locked or written): the next look reads the file
// again, so the change is gone.
bool update(const std::function<bool(State&)>& fn);
// Runs `fn` on the state advanced to now, for callers that only look. It
// takes no file lock once the machine is seeded (a version is written
// whole), and reads nothing while the file is the one this process last
// read or wrote.
void look(const std::function<void(const State&)>& fn);
// A copy of the state, advanced to now.
State read();
// The "gpu" section's default (the GPU's stand-in reads the same section).
nlohmann::ordered_json default_gpu();

// Share (0..1) of a fan's range that it turns at.
double fan_share(const Fan& fan);
// Hottest reading of the sensors that `heat` heats; none when there is none.
std::optional<double> hottest(const State& s, const std::string& heat);
// System power in watts.
double system_watts(const State& s);

// ---- the stand-in's side ----
// Controls for tests; both processes see them.
void pin_temperature(const std::string& name, std::optional<double> celsius);
void set_load(std::optional<double> cpu_percent, double gpu_percent);
void set_stuck(size_t fan, std::optional<double> rpm);
void set_refusal(const std::string& key, std::optional<uint8_t> result);
void set_call_error(const std::string& key, std::optional<int32_t> code);
void set_service_missing(bool missing);
void set_open_refused(bool refused);

}  // namespace platform::smc_state
