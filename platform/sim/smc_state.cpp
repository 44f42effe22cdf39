#include "platform/sim/smc_state.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/base/clock.h"
#include "platform/sim/machine_stats.h"
#include "platform/sim/sim.h"
#include "platform/sim/state_file.h"

namespace platform::smc_state {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kHeatSeconds = 20;
constexpr double kFanSeconds = 1;
constexpr double kStepSeconds = 0.5;
constexpr int64_t kMaxCatchUpNs = 600'000'000'000;  // 10 minutes
constexpr int64_t kLoadPeriodNs = 1'000'000'000;
constexpr size_t kWriteLogCap = 64;
constexpr int64_t kMinStepNs = 1'000'000;

State from_json(const Json& j);

// The state file: an empty object until the first access seeds it from
// machine.json. A document from_json() cannot read is a damaged file.
StateFile& state_file() {
  static auto* f = new StateFile("smc-state.json", Json::object(), [](const Json& j) {
    (void)from_json(j);
    return true;
  });  // never destroyed: both processes' threads use it until exit
  return *f;
}

// ---- JSON form of the state ----

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
std::optional<double> opt_num(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
double num(const Json& obj, const char* key, double fallback) { return opt_num(obj, key).value_or(fallback); }

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Json to_json(const State& s) {
  Json fans = Json::array();
  for (const auto& f : s.fans) {
    fans.push_back({{"min", f.min}, {"max", f.max}, {"actual", f.actual}, {"target", f.target},
                    {"forced", f.forced}, {"stuck", opt(f.stuck)}});
  }
  Json sensors = Json::array();
  for (const auto& x : s.sensors) {
    sensors.push_back({{"name", x.name}, {"heat", x.heat}, {"idle", x.idle}, {"gain", x.gain},
                       {"cooling", x.cooling}, {"celsius", x.celsius}, {"pinned", opt(x.pinned)}});
  }
  Json extra = Json::object();
  for (const auto& [k, v] : s.extra) {
    extra[k] = {{"type", v.type}, {"bytes", hex(v.bytes)}, {"size", v.size}, {"writable", v.writable}};
  }
  Json call_errors = Json::object();
  for (const auto& [k, v] : s.call_errors) call_errors[k] = v;
  Json refusals = Json::object();
  for (const auto& [k, v] : s.refusals) refusals[k] = v;
  Json writes = Json::array();
  for (const auto& w : s.writes) writes.push_back({{"key", w.key}, {"bytes", hex(w.bytes)}, {"at_ns", w.at_ns}});
  return {{"stamp_ns", s.stamp_ns},     {"mode_key", s.mode_key},       {"fan_type", s.fan_type},
          {"fans", fans},               {"sensors", sensors},           {"fixed_load", opt(s.fixed_load)},
          {"cpu_load", s.cpu_load},     {"gpu_load", s.gpu_load},       {"busy_ticks", s.busy_ticks},
          {"total_ticks", s.total_ticks}, {"load_stamp_ns", s.load_stamp_ns}, {"idle_watts", s.idle_watts},
          {"cpu_watts", s.cpu_watts},   {"gpu_watts", s.gpu_watts},     {"extra", extra},
          {"no_service", s.no_service}, {"open_refused", s.open_refused}, {"call_errors", call_errors},
          {"refusals", refusals},       {"writes", writes}};
}

Sensor sensor_from(const Json& x) {
  Sensor sensor;
  sensor.name = x.value("name", std::string());
  sensor.heat = x.value("heat", std::string("cpu"));
  sensor.idle = num(x, "idle", 40);
  sensor.gain = num(x, "gain", 0);
  sensor.cooling = num(x, "cooling", 0);
  sensor.celsius = num(x, "celsius", sensor.idle);
  sensor.pinned = opt_num(x, "pinned");
  return sensor;
}

ExtraKey extra_from(const Json& v) {
  ExtraKey key;
  key.type = v.value("type", std::string("ui8 "));
  key.type.resize(4, ' ');
  key.bytes = unhex(v.value("bytes", std::string()));
  key.size = v.value("size", static_cast<uint32_t>(key.bytes.size()));
  key.writable = v.value("writable", false);
  return key;
}

State from_json(const Json& j) {
  State s;
  s.stamp_ns = j.value("stamp_ns", int64_t{0});
  s.mode_key = j.value("mode_key", std::string("md"));
  s.fan_type = j.value("fan_type", std::string("flt "));
  for (const auto& f : j.value("fans", Json::array())) {
    Fan fan;
    fan.min = num(f, "min", 0);
    fan.max = num(f, "max", 0);
    fan.actual = num(f, "actual", 0);
    fan.target = num(f, "target", 0);
    fan.forced = f.value("forced", false);
    fan.stuck = opt_num(f, "stuck");
    s.fans.push_back(fan);
  }
  for (const auto& x : j.value("sensors", Json::array())) s.sensors.push_back(sensor_from(x));
  s.fixed_load = opt_num(j, "fixed_load");
  s.cpu_load = num(j, "cpu_load", 0);
  s.gpu_load = num(j, "gpu_load", 0);
  s.busy_ticks = j.value("busy_ticks", uint64_t{0});
  s.total_ticks = j.value("total_ticks", uint64_t{0});
  s.load_stamp_ns = j.value("load_stamp_ns", int64_t{0});
  s.idle_watts = num(j, "idle_watts", 4.5);
  s.cpu_watts = num(j, "cpu_watts", 28);
  s.gpu_watts = num(j, "gpu_watts", 18);
  const Json extra = j.value("extra", Json::object());
  for (const auto& [k, v] : extra.items()) s.extra[k] = extra_from(v);
  s.no_service = j.value("no_service", false);
  s.open_refused = j.value("open_refused", false);
  const Json call_errors = j.value("call_errors", Json::object());
  for (const auto& [k, v] : call_errors.items()) s.call_errors[k] = v.get<int32_t>();
  const Json refusals = j.value("refusals", Json::object());
  for (const auto& [k, v] : refusals.items()) s.refusals[k] = v.get<uint8_t>();
  for (const auto& w : j.value("writes", Json::array())) {
    s.writes.push_back({w.value("key", std::string()), unhex(w.value("bytes", std::string())), w.value("at_ns", int64_t{0})});
  }
  return s;
}

// ---- physics ----

double clamp01(double x) { return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0; }
// A load in percent; a non-finite one counts as none.
double percent(double x) { return 100 * clamp01(x / 100); }

double mean_fan_share(const State& s) {
  if (s.fans.empty()) return 0;
  double sum = 0;
  for (const auto& f : s.fans) sum += fan_share(f);
  return sum / static_cast<double>(s.fans.size());
}

double steady_celsius(const State& s, const Sensor& x, double share) {
  const double load = (x.heat == "gpu" ? s.gpu_load : s.cpu_load) / 100.0;
  return x.idle + x.gain * load - x.cooling * share;
}

double auto_target(const State& s, const Fan& f) {
  const double hot = hottest(s, "cpu").value_or(0);
  return f.min + (f.max - f.min) * clamp01((hot - 65) / 25);
}

void measure_load(State& s, int64_t now_ns) {
  if (s.fixed_load) {
    s.cpu_load = percent(*s.fixed_load);
    return;
  }
  if (s.total_ticks != 0 && now_ns - s.load_stamp_ns < kLoadPeriodNs) return;
  auto ticks = machine_stats::machine_ticks();
  if (!ticks) return;
  const auto [busy, total] = *ticks;
  if (total > s.total_ticks && busy >= s.busy_ticks) {
    s.cpu_load = 100.0 * static_cast<double>(busy - s.busy_ticks) / static_cast<double>(total - s.total_ticks);
  }
  s.busy_ticks = busy;
  s.total_ticks = total;
  s.load_stamp_ns = now_ns;
}

void step(State& s, double dt) {
  const double heat_k = 1 - std::exp(-dt / kHeatSeconds);
  const double fan_k = 1 - std::exp(-dt / kFanSeconds);
  const double share = mean_fan_share(s);
  for (auto& x : s.sensors) {
    if (x.pinned) {
      x.celsius = *x.pinned;
      continue;
    }
    x.celsius += (steady_celsius(s, x, share) - x.celsius) * heat_k;
  }
  for (auto& f : s.fans) {
    if (!f.forced) f.target = auto_target(s, f);
    double goal = std::isfinite(f.target) ? std::clamp(f.target, f.min, std::max(f.min, f.max)) : f.min;
    if (f.stuck) goal = *f.stuck;
    f.actual += (goal - f.actual) * fan_k;
  }
}

void advance(State& s, int64_t now_ns) {
  measure_load(s, now_ns);
  int64_t elapsed = now_ns - s.stamp_ns;
  if (elapsed >= 0 && elapsed < kMinStepNs) return;
  // Another process may run on a clock of its own (a test's virtual one):
  // time that seems to run backwards or jump far is not simulated.
  if (elapsed < 0) elapsed = 0;
  if (elapsed > kMaxCatchUpNs) elapsed = kMaxCatchUpNs;
  double left = static_cast<double>(elapsed) / 1e9;
  while (left > 0) {
    const double dt = std::min(left, kStepSeconds);
    step(s, dt);
    left -= dt;
  }
  for (auto& x : s.sensors) {
    if (x.pinned) x.celsius = *x.pinned;
  }
  s.stamp_ns = now_ns;
}

// ---- seeding ----

Json default_smc() {
  return {{"mode_key", "md"},
          {"fan_type", "flt "},
          {"fans", Json::array({{{"min", 1200}, {"max", 5700}}, {{"min", 1200}, {"max", 6500}}})},
          {"power", {{"idle", 4.5}, {"cpu", 28}, {"gpu", 18}}},
          {"keys", Json::object()}};
}

Json default_sensors() {
  auto sensor = [](const char* name, const char* heat, double idle, double gain, double cooling) {
    return Json{{"name", name}, {"heat", heat}, {"idle", idle}, {"gain", gain}, {"cooling", cooling}};
  };
  return {{"load", nullptr},
          {"sensors", Json::array({sensor("PMU tdie1", "cpu", 44, 48, 14), sensor("PMU tdie5", "cpu", 42, 34, 12),
                                   sensor("GPU MTR Temp Sensor1", "gpu", 40, 38, 12),
                                   sensor("NAND CH0 temp", "cpu", 36, 12, 4),
                                   sensor("gas gauge battery", "cpu", 31, 6, 2)})}};
}

State seed(int64_t now_ns) {
  const Json smc = machine_section("smc", default_smc());
  const Json sensors = machine_section("sensors", default_sensors());
  const Json gpu = machine_section("gpu", default_gpu());
  State s;
  s.stamp_ns = now_ns;
  s.mode_key = smc.value("mode_key", std::string("md")) == "Md" ? "Md" : "md";
  s.fan_type = smc.value("fan_type", std::string("flt ")) == "fpe2" ? "fpe2" : "flt ";
  for (const auto& f : smc.value("fans", Json::array())) {
    Fan fan;
    fan.min = num(f, "min", 1200);
    fan.max = num(f, "max", 5700);
    s.fans.push_back(fan);
  }
  const Json power = smc.value("power", Json::object());
  s.idle_watts = num(power, "idle", 4.5);
  s.cpu_watts = num(power, "cpu", 28);
  s.gpu_watts = num(power, "gpu", 18);
  const Json keys = smc.value("keys", Json::object());
  for (const auto& [k, v] : keys.items()) s.extra[k] = extra_from(v);
  for (const auto& x : sensors.value("sensors", Json::array())) s.sensors.push_back(sensor_from(x));
  s.fixed_load = opt_num(sensors, "load");
  s.gpu_load = percent(num(gpu, "utilization", 0));
  // Start settled: the load since boot, fans at what the system would want.
  measure_load(s, now_ns);
  if (!s.fixed_load && s.total_ticks > 0) s.cpu_load = 100.0 * static_cast<double>(s.busy_ticks) / static_cast<double>(s.total_ticks);
  for (auto& x : s.sensors) x.celsius = x.pinned.value_or(steady_celsius(s, x, 0));
  for (auto& f : s.fans) {
    f.target = auto_target(s, f);
    f.actual = f.target;
  }
  return s;
}

// The state as this process last read or wrote it, advanced in memory to the
// last access. Guarded by `mu` (taken before the file's lock, which only
// keeps other processes out).
struct Cache {
  std::mutex mu;
  std::shared_ptr<const Json> source;  // the version of the file `state` came from or went to
  State state;
  bool known = false;                  // `state` was seeded or read at least once
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

double fan_share(const Fan& f) {
  if (!(f.max > f.min)) return 0;
  return clamp01((f.actual - f.min) / (f.max - f.min));
}

std::optional<double> hottest(const State& s, const std::string& heat) {
  std::optional<double> best;
  for (const auto& x : s.sensors) {
    if (x.heat == heat && std::isfinite(x.celsius) && (!best || x.celsius > *best)) best = x.celsius;
  }
  return best;
}

double system_watts(const State& s) {
  return s.idle_watts + s.cpu_watts * s.cpu_load / 100 + s.gpu_watts * s.gpu_load / 100 + 0.6 * mean_fan_share(s);
}

Json default_gpu() { return {{"service", true}, {"utilization", 6}}; }

namespace {

// update() under the file lock, waited for at most `wait`; holds c.mu.
// `ran` tells whether the file was had (nothing is changed when not).
bool update_locked(Cache& c, const std::function<bool(State&)>& fn, clock::Duration wait, bool& ran) {
  StateFile& file = state_file();
  bool changed = false;
  std::shared_ptr<const Json> version;
  const bool kept = file.edit([&](Json& doc) {
    ran = true;
    c.known = true;
    const int64_t now_ns = clock::now().count();
    // The file as this process left it is the state it keeps in memory,
    // advanced since; another version is read.
    const bool seeded = doc.empty();
    if (seeded) {
      c.state = seed(now_ns);
    } else if (!(c.source && *c.source == doc)) {
      c.state = from_json(doc);
    }
    // The physics is a function of the time that passed, so a process that
    // only looks keeps the advanced state in memory and saves nothing; the
    // file is written when a write changed something (or it had to be made).
    // Another process that loads the file later advances it the same way.
    advance(c.state, now_ns);
    if (!fn(c.state) && !seeded) return false;
    changed = true;
    auto& writes = c.state.writes;
    if (writes.size() > kWriteLogCap) writes.erase(writes.begin(), writes.end() - static_cast<long>(kWriteLogCap));
    doc = to_json(c.state);
    return true;
  }, &version, wait);
  // The version the state is now; a change that could not be written is
  // dropped: the file is read again next time.
  c.source = kept || !changed ? version : nullptr;
  return kept;
}

}  // namespace

bool update(const std::function<bool(State&)>& fn) {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  bool ran = false;
  const bool kept = update_locked(c, fn, StateFile::kLockWait, ran);
  if (!ran) {
    // No file to be had (the machine was taken away): what this process
    // last knew, changed in memory only.
    advance(c.state, clock::now().count());
    (void)fn(c.state);
    return false;
  }
  return kept;
}

void look(const std::function<void(const State&)>& fn) {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  // The file is only ever replaced whole, so what it holds is a whole
  // state: no lock is needed to look at it (one another process holds
  // would hold up every look). The one this process holds is kept while
  // the file is unchanged; another version is read as update() does.
  const auto doc = state_file().read();
  if (!doc->empty()) {
    if (!(c.source && *c.source == *doc)) c.state = from_json(*doc);
    c.source = doc;
    c.known = true;
    advance(c.state, clock::now().count());
    fn(c.state);
    return;
  }
  // A machine not seeded yet is seeded under the lock, so that every
  // process starts from the same state. A look waits for no lock: while
  // another process holds it, this one looks at what it last knew, or at a
  // seed of its own that is not kept (a later access seeds the file).
  bool ran = false;
  (void)update_locked(
      c,
      [&](State& s) {
        fn(s);
        return false;
      },
      clock::Duration::zero(), ran);
  if (ran) return;
  const int64_t now_ns = clock::now().count();
  if (!c.known) c.state = seed(now_ns);
  c.known = true;
  advance(c.state, now_ns);
  fn(c.state);
}

void with_state(const std::function<void(State&)>& fn) {
  update([&](State& s) {
    fn(s);
    return true;
  });
}

State read() {
  State copy;
  look([&](const State& s) { copy = s; });
  return copy;
}

void pin_temperature(const std::string& name, std::optional<double> celsius) {
  update([&](State& s) {
    for (auto& x : s.sensors) {
      if (x.name != name) continue;
      x.pinned = celsius;
      if (celsius) x.celsius = *celsius;
    }
    return true;
  });
}

void set_load(std::optional<double> cpu_percent, double gpu_percent) {
  update([&](State& s) {
    s.fixed_load = cpu_percent;
    if (cpu_percent) s.cpu_load = percent(*cpu_percent);
    s.gpu_load = percent(gpu_percent);
    return true;
  });
}

void set_stuck(size_t fan, std::optional<double> rpm) {
  update([&](State& s) {
    if (fan < s.fans.size()) s.fans[fan].stuck = rpm;
    return true;
  });
}

void set_refusal(const std::string& key, std::optional<uint8_t> result) {
  update([&](State& s) {
    if (result) s.refusals[key] = *result;
    else s.refusals.erase(key);
    return true;
  });
}

void set_call_error(const std::string& key, std::optional<int32_t> code) {
  update([&](State& s) {
    if (code) s.call_errors[key] = *code;
    else s.call_errors.erase(key);
    return true;
  });
}

void set_service_missing(bool missing) {
  update([&](State& s) {
    s.no_service = missing;
    return true;
  });
}

void set_open_refused(bool refused) {
  update([&](State& s) {
    s.open_refused = refused;
    return true;
  });
}

}  // namespace platform::smc_state
