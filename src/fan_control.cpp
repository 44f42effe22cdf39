#include "fan_control.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "helper_text.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

constexpr double kRiseK = 0.1;
constexpr double kFallK = 0.05;
constexpr double kCriticalC = 102;
constexpr double kHotC = 90;
constexpr float kBusyLoad = 50;
constexpr auto kBusyBeforeHold = 20s;
constexpr auto kHoldFor = 30s;
constexpr double kDeadBand = 50;
constexpr double kRiseMax = 120;
constexpr double kRiseMaxHot = 250;
constexpr double kStallMargin = 500;
constexpr uint32_t kStallSteps = 15;
constexpr auto kBackoff = 300s;
constexpr auto kWritePause = 150ms;
constexpr double kReadbackTolerance = 60;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// A reading that can be used as a number.
std::optional<double> finite(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

// A fan's speed range: both limits readable, min ≥ 0, max > min.
std::optional<std::pair<double, double>> range(Hardware& hw, unsigned fan) {
  auto lo = finite(hw.read("F" + std::to_string(fan) + "Mn"));
  auto hi = finite(hw.read("F" + std::to_string(fan) + "Mx"));
  if (!lo || !hi || *lo < 0 || *hi <= *lo) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

std::string hex_error(const char* what, uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", code);
  return std::string(what) + ": 0x" + buf;
}

// A number rounded to whole units, as "{:.0}" writes it.
std::string whole(double v) {
  if (!std::isfinite(v)) return text::shortest(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

uint32_t whole_seconds(platform::clock::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(s, UINT32_MAX));
}

// Ends a step in which the fans cannot be driven.
void give_up(Ctl& ctl, Hardware& hw, const char* message) {
  release_fans(ctl, hw);
  ctl.state.error = message;
}

}  // namespace

const std::vector<Point>& profile_points(Profile p) {
  static const auto* quiet = new std::vector<Point>{{60, 0}, {68, 10}, {75, 22}, {80, 35}, {85, 60}, {89, 70}};
  static const auto* balanced = new std::vector<Point>{{50, 0}, {60, 12}, {68, 25}, {75, 40}, {82, 60}, {88, 70}};
  static const auto* cool = new std::vector<Point>{{40, 0}, {50, 15}, {60, 30}, {68, 45}, {76, 60}, {86, 70}};
  switch (p) {
    case Profile::Quiet:
      return *quiet;
    case Profile::Cool:
      return *cool;
    case Profile::Balanced:
      break;
  }
  return *balanced;
}

std::optional<double> curve_share(const std::vector<Point>& pts, double e) {
  if (pts.empty() || !(e >= pts.front().t)) return std::nullopt;
  if (e >= pts.back().t) return pts.back().s;
  for (size_t k = 1; k < pts.size(); ++k) {
    if (pts[k].t > e) {
      const Point& a = pts[k - 1];
      const Point& b = pts[k];
      return a.s + (double(b.s) - a.s) * (e - a.t) / (double(b.t) - a.t);
    }
  }
  return pts.back().s;
}

std::optional<Drive> drive(const std::vector<sysmon::Sensor>& sensors) {
  std::optional<double> best;
  const sysmon::Sensor* winner = nullptr;
  std::optional<double> hottest_cpu;
  for (const auto& s : sensors) {
    std::optional<double> score;
    if (s.group == "cpu") {
      score = s.celsius;
      if (!hottest_cpu || s.celsius > *hottest_cpu) hottest_cpu = s.celsius;
    } else if (s.limit) {
      auto [low, high] = *s.limit;
      if (high > low && s.celsius > low) score = 65 + 25 * (s.celsius - low) / (high - low);
    }
    if (!score || !std::isfinite(*score)) continue;
    if (!best || *score >= *best) {  // later sensor wins a tie
      best = score;
      winner = &s;
    }
  }
  if (!best) return std::nullopt;
  if (hottest_cpu && *hottest_cpu >= *best) return Drive{*hottest_cpu, std::nullopt};
  Drive d{*best, std::nullopt};
  if (winner->group != "cpu") d.driver = winner->name;
  return d;
}

std::optional<std::string> fan_mode_key(Hardware& hw, unsigned fan) {
  for (const char* suffix : {"md", "Md"}) {
    std::string key = "F" + std::to_string(fan) + suffix;
    if (hw.read(key)) return key;
  }
  return std::nullopt;
}

unsigned fan_count(Hardware& hw) {
  auto n = finite(hw.read("FNum"));
  if (!n) return 0;
  return static_cast<unsigned>(std::clamp(*n, 0.0, 4.0));
}

std::expected<std::pair<double, double>, std::string> write_fan(Hardware& hw, const std::string& mode_key,
                                                                const std::string& target_key, double target) {
  if (auto w = hw.write(mode_key, 1); !w) return std::unexpected(hex_error("запись режима", w.error()));
  if (auto w = hw.write(target_key, target); !w) return std::unexpected(hex_error("запись цели", w.error()));
  hw.pause(kWritePause);
  double m = hw.read(mode_key).value_or(0);
  double g = hw.read(target_key).value_or(0);
  return std::make_pair(m, g);
}

void release_fans(Ctl& ctl, Hardware& hw) {
  unsigned n = fan_count(hw);
  for (unsigned i = 0; i < n; ++i) {
    if (auto key = fan_mode_key(hw, i)) (void)hw.write(*key, 0);  // nothing better to do when it fails
  }
  ctl.forced = false;
  ctl.fails = 0;
  ctl.state.applied = false;
  ctl.state.target = std::nullopt;
}

double smoothed(std::optional<double> previous, double raw) {
  if (!previous) return raw;
  return *previous + (raw > *previous ? kRiseK : kFallK) * (raw - *previous);
}

double look_ahead(double temp, float load) {
  const float load_factor = std::clamp((load - 50.0f) / 40.0f, 0.0f, 1.0f);
  return 8.0 * clamp01((85 - temp) / 20) * static_cast<double>(load_factor);
}

std::optional<double> wanted_speed(const Mode& mode, bool forced, double e, double min, double max) {
  const double span = max - min;
  switch (mode.kind) {
    case Mode::Kind::Curve:
    case Mode::Kind::Custom: {
      const auto& pts = mode.kind == Mode::Kind::Curve ? profile_points(mode.profile) : mode.points;
      if (pts.empty()) return std::nullopt;
      // Fans already taken stay with the curve a little below its start,
      // so that they do not flap between the system and the curve.
      if (forced && e >= pts.front().t - 3.0) e = std::max(e, double(pts.front().t));
      auto share = curve_share(pts, e);
      if (!share) return std::nullopt;
      return min + span * *share / 100;
    }
    case Mode::Kind::Manual: {
      double floor_share = curve_share(profile_points(Profile::Cool), e).value_or(0);
      double share = std::min<double>(mode.share, 100);
      return std::max(min + span * share / 100, min + span * floor_share / 100);
    }
    case Mode::Kind::Auto:
      break;
  }
  return std::nullopt;
}

double hot_floor(double temp, double min, double max) {
  return min + (max - min) * (74 + 26 * clamp01((temp - 90) / 8)) / 100;
}

double next_output(double output, double wanted, double temp) {
  const double d = wanted - output;
  if (d >= kDeadBand) return output + std::min(d, temp >= kHotC ? kRiseMaxHot : kRiseMax);
  if (d <= -kDeadBand) return output + std::min(0.15 * d, -kDeadBand);
  return output;
}

namespace {

// What one step measured.
struct Sample {
  std::optional<Drive> reading;  // the raw driving temperature
  std::optional<double> temp;    // smoothed; none without a reading
  float load = 0;
};

// Reads the sensors and the load, smooths the temperature and fills the
// state's per-step fields.
Sample measure(Ctl& ctl, Hardware& hw) {
  Sample m;
  m.reading = drive(hw.read_temps());
  ctl.smooth = m.reading ? std::optional<double>(smoothed(ctl.smooth, m.reading->raw)) : std::nullopt;
  m.temp = ctl.smooth;
  m.load = hw.cpu_load();
  if (!std::isfinite(m.load)) m.load = 0;

  HelperState& st = ctl.state;
  st.temp = m.temp;
  st.driver = m.reading ? m.reading->driver : std::nullopt;
  st.load = m.load;
  st.ahead = 0;
  st.cool_s = 0;
  st.mode = mode_text(ctl.mode);
  st.error = std::nullopt;
  return m;
}

// The hold against short dips of the load: after 20 s of load at 50 % or
// more, the wanted speed is kept for 30 s after the last busy step. Returns
// the speed to aim for and leaves the look-ahead and the countdown in the
// state.
std::optional<double> hold(Ctl& ctl, Instant now, float load, std::optional<double> wanted, double ahead) {
  HelperState& st = ctl.state;
  const bool holding = ctl.hold_until && now < *ctl.hold_until;
  if (ctl.hold_until && !holding) ctl.hold_until = std::nullopt;
  if (load < kBusyLoad) {
    ctl.busy_since = std::nullopt;
  } else if (!ctl.busy_since) {
    ctl.busy_since = now;
  }
  st.ahead = ahead;
  if (load >= kBusyLoad && wanted && whole_seconds(now - *ctl.busy_since) >= kBusyBeforeHold.count()) {
    ctl.held = holding ? std::max(ctl.held, *wanted) : *wanted;
    ctl.hold_until = platform::clock::saturating_add(now, kHoldFor);
    st.cool_s = 0;
    return std::max(*wanted, ctl.held);
  }
  st.cool_s = load < kBusyLoad && ctl.hold_until ? whole_seconds(*ctl.hold_until - now) : 0;
  if (holding) return wanted ? std::max(*wanted, ctl.held) : ctl.held;
  return wanted;
}

// Counts hot steps in which fan 0 lags far behind the speed applied; true
// once there were 15 in a row (the fans are then handed back for 300 s).
bool stalled(Ctl& ctl, Hardware& hw, bool hot, Instant now) {
  if (!ctl.forced) return false;
  auto actual = finite(hw.read("F0Ac"));
  if (!hot || !actual || *actual >= ctl.applied_rpm - kStallMargin) {
    ctl.fails = 0;
    return false;
  }
  if (++ctl.fails < kStallSteps) return false;
  release_fans(ctl, hw);
  ctl.fails = 0;
  ctl.backoff_until = platform::clock::saturating_add(now, kBackoff);
  ctl.state.error = kStalled;
  return true;
}

// Nothing to write: the fans are taken, the last write was confirmed, the
// output has not moved and fan 0 still reads as taken.
bool steady(const Ctl& ctl, Hardware& hw) {
  if (!ctl.forced || !ctl.state.applied || ctl.output != ctl.applied_rpm) return false;
  auto key = fan_mode_key(hw, 0);
  return key && hw.read(*key).value_or(0) >= 1;
}

// Writes the output to every fan within its own range, once more when the
// read-back is off; leaves the target, confirmation and read-back in the
// state. Any failure hands the fans back.
void write_fans(Ctl& ctl, Hardware& hw) {
  HelperState& st = ctl.state;
  unsigned n = fan_count(hw);
  if (n == 0) return give_up(ctl, hw, kNoFans);
  for (unsigned i = 0; i < n; ++i) {
    auto own = range(hw, i);
    if (!own) return give_up(ctl, hw, kNoRange);
    double t = std::clamp(ctl.output, own->first, own->second);
    auto mode_key = fan_mode_key(hw, i);
    if (!mode_key) return give_up(ctl, hw, kNoModeKey);
    std::string target_key = "F" + std::to_string(i) + "Tg";
    auto written = write_fan(hw, *mode_key, target_key, t);
    if (written && (written->first < 1 || std::fabs(written->second - t) >= kReadbackTolerance)) {
      written = write_fan(hw, *mode_key, target_key, t);
    }
    if (!written) {
      release_fans(ctl, hw);
      st.error = written.error();
      return;
    }
    auto [m, g] = *written;
    st.target = t;
    st.applied = m >= 1 && std::fabs(g - t) < kReadbackTolerance;
    st.detail = "режим " + text::shortest(m) + ", цель " + whole(g) + " вместо " + whole(t);
  }
  ctl.forced = true;
  ctl.applied_rpm = ctl.output;
}

}  // namespace

void control_step(Ctl& ctl, Hardware& hw) {
  const Sample m = measure(ctl, hw);

  // The system drives.
  if (ctl.mode.kind == Mode::Kind::Auto) {
    ctl.held = 0;
    ctl.hold_until = std::nullopt;
    ctl.busy_since = std::nullopt;
    if (ctl.forced) release_fans(ctl, hw);
    return;
  }

  // Something to drive by and a range to drive in.
  auto limits = range(hw, 0);
  if (!limits || !m.temp) return give_up(ctl, hw, kNoSensor);
  const auto [min, max] = *limits;
  const double temp = *m.temp;

  // Still backing off after a stall.
  const Instant now = platform::clock::now();
  if (ctl.backoff_until && now < *ctl.backoff_until) {
    if (ctl.forced) release_fans(ctl, hw);
    ctl.state.error = kStalled;
    return;
  }
  ctl.backoff_until = std::nullopt;

  const bool critical = m.reading->raw >= kCriticalC;
  const bool hot = critical || temp >= kHotC;
  const double ahead = look_ahead(temp, m.load);
  std::optional<double> wanted = wanted_speed(ctl.mode, ctl.forced, temp + ahead, min, max);
  wanted = hold(ctl, now, m.load, wanted, ahead);
  if (hot) wanted = std::max(wanted.value_or(min), hot_floor(temp, min, max));

  // Nothing wanted: the system keeps the fans.
  if (!wanted) {
    if (ctl.forced) release_fans(ctl, hw);
    return;
  }
  if (stalled(ctl, hw, hot, now)) return;

  // Move the output toward the wanted speed, from where fan 0 turns when
  // the fans are not taken yet.
  if (!ctl.forced) ctl.output = finite(hw.read("F0Ac")).value_or(min);
  ctl.output = critical ? max : next_output(ctl.output, *wanted, temp);

  if (steady(ctl, hw)) return;
  write_fans(ctl, hw);
}

}  // namespace helper
