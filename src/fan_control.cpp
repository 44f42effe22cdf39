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

void control_step(Ctl& ctl, Hardware& hw) {
  // 1-4: temperature, load, the state's per-step fields.
  auto reading = drive(hw.read_temps());
  std::optional<double> T;
  if (reading) {
    double raw = reading->raw;
    T = !ctl.smooth ? raw : *ctl.smooth + (raw > *ctl.smooth ? kRiseK : kFallK) * (raw - *ctl.smooth);
    ctl.smooth = T;
  } else {
    ctl.smooth = std::nullopt;
  }
  float load = hw.cpu_load();
  if (!std::isfinite(load)) load = 0;

  HelperState& st = ctl.state;
  st.temp = T;
  st.driver = reading ? reading->driver : std::nullopt;
  st.load = load;
  st.ahead = 0;
  st.cool_s = 0;
  st.mode = mode_text(ctl.mode);
  st.error = std::nullopt;

  // 5: the system drives.
  if (ctl.mode.kind == Mode::Kind::Auto) {
    ctl.held = 0;
    ctl.hold_until = std::nullopt;
    ctl.busy_since = std::nullopt;
    if (ctl.forced) release_fans(ctl, hw);
    return;
  }

  // 6: something to drive by and a range to drive in.
  auto limits = range(hw, 0);
  if (!limits || !T) return give_up(ctl, hw, kNoSensor);
  const auto [min, max] = *limits;
  const double span = max - min;

  // 7: stall back-off.
  const Instant now = platform::clock::now();
  if (ctl.backoff_until && now < *ctl.backoff_until) {
    if (ctl.forced) release_fans(ctl, hw);
    st.error = kStalled;
    return;
  }
  ctl.backoff_until = std::nullopt;

  // 8-9.
  const bool critical = reading->raw >= kCriticalC;
  const bool hot = critical || *T >= kHotC;
  const float load_factor = std::clamp((load - 50.0f) / 40.0f, 0.0f, 1.0f);
  const double A = 8.0 * clamp01((85 - *T) / 20) * static_cast<double>(load_factor);
  double E = *T + A;

  // 10: the wanted speed.
  std::optional<double> W;
  switch (ctl.mode.kind) {
    case Mode::Kind::Curve:
    case Mode::Kind::Custom: {
      const auto& pts = ctl.mode.kind == Mode::Kind::Curve ? profile_points(ctl.mode.profile) : ctl.mode.points;
      if (pts.empty()) break;
      // Fans already taken stay with the curve a little below its start,
      // so that they do not flap between the system and the curve.
      if (ctl.forced && E >= pts.front().t - 3.0) E = std::max(E, double(pts.front().t));
      if (auto share = curve_share(pts, E)) W = min + span * *share / 100;
      break;
    }
    case Mode::Kind::Manual: {
      double floor_share = curve_share(profile_points(Profile::Cool), E).value_or(0);
      double share = std::min<double>(ctl.mode.share, 100);
      W = std::max(min + span * share / 100, min + span * floor_share / 100);
      break;
    }
    case Mode::Kind::Auto:
      break;
  }

  // 11: hold against short dips of the load.
  const bool holding = ctl.hold_until && now < *ctl.hold_until;
  if (ctl.hold_until && !holding) ctl.hold_until = std::nullopt;
  if (load < kBusyLoad) {
    ctl.busy_since = std::nullopt;
  } else if (!ctl.busy_since) {
    ctl.busy_since = now;
  }
  if (load >= kBusyLoad && W && whole_seconds(now - *ctl.busy_since) >= kBusyBeforeHold.count()) {
    ctl.held = holding ? std::max(ctl.held, *W) : *W;
    ctl.hold_until = platform::clock::saturating_add(now, kHoldFor);
    W = std::max(*W, ctl.held);
    st.ahead = A;
    st.cool_s = 0;
  } else {
    if (holding) W = W ? std::max(*W, ctl.held) : ctl.held;
    st.ahead = A;
    st.cool_s = load < kBusyLoad && ctl.hold_until ? whole_seconds(*ctl.hold_until - now) : 0;
  }

  // 12: hot floor.
  if (hot) {
    double floor = min + span * (74 + 26 * clamp01((*T - 90) / 8)) / 100;
    W = std::max(W.value_or(min), floor);
  }

  // 13: nothing wanted: the system keeps the fans.
  if (!W) {
    if (ctl.forced) release_fans(ctl, hw);
    return;
  }

  // 14: a fan that does not follow while it should be fast.
  if (ctl.forced) {
    auto actual = finite(hw.read("F0Ac"));
    if (hot && actual && *actual < ctl.applied_rpm - kStallMargin) {
      if (++ctl.fails >= kStallSteps) {
        release_fans(ctl, hw);
        ctl.fails = 0;
        ctl.backoff_until = platform::clock::saturating_add(now, kBackoff);
        st.error = kStalled;
        return;
      }
    } else {
      ctl.fails = 0;
    }
  }

  // 15-16: move the output toward the wanted speed.
  if (!ctl.forced) ctl.output = finite(hw.read("F0Ac")).value_or(min);
  if (critical) {
    ctl.output = max;
  } else {
    double d = *W - ctl.output;
    if (d >= kDeadBand) {
      ctl.output += std::min(d, *T >= kHotC ? kRiseMaxHot : kRiseMax);
    } else if (d <= -kDeadBand) {
      ctl.output += std::min(0.15 * d, -kDeadBand);
    }
  }

  // 17: steady state: nothing to write.
  if (ctl.forced && st.applied && ctl.output == ctl.applied_rpm) {
    if (auto key = fan_mode_key(hw, 0)) {
      if (hw.read(*key).value_or(0) >= 1) return;
    }
  }

  // 18-19: write every fan.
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
    if (!written) {
      release_fans(ctl, hw);
      st.error = written.error();
      return;
    }
    auto [m, g] = *written;
    if (m < 1 || std::fabs(g - t) >= kReadbackTolerance) {
      written = write_fan(hw, *mode_key, target_key, t);
      if (!written) {
        release_fans(ctl, hw);
        st.error = written.error();
        return;
      }
      std::tie(m, g) = *written;
    }
    st.target = t;
    st.applied = m >= 1 && std::fabs(g - t) < kReadbackTolerance;
    st.detail = "режим " + text::shortest(m) + ", цель " + whole(g) + " вместо " + whole(t);
  }

  // 20.
  ctl.forced = true;
  ctl.applied_rpm = ctl.output;
}

}  // namespace helper
