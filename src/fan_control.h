// The daemon's fan control: one step every 2 s (and once right after every
// mode change), always with the control lock held.
//
// A step reads the temperature sensors and the CPU load, smooths a driving
// temperature, computes the speed the current mode wants, applies the hold
// against short load dips, the floor for hot temperatures and the rate
// limit, watches for fans that do not follow, and writes every fan's mode
// and target keys in the SMC (checked by reading them back), or hands the
// fans back to the system. Its outcome is left in Ctl::state.
//
// Rules, in the order the step applies them (T the smoothed temperature,
// E = T + look-ahead, min/max the limits of fan 0):
//   smoothing       T += 0.1 × (raw − T) while rising, 0.05 otherwise; a
//                   step without any reading starts the smoothing afresh
//   look-ahead      8 °C × clamp((85 − T)/20) × clamp((load − 50)/40)
//   curve / custom  share interpolated on the curve at E; below the first
//                   point no speed is wanted (the system keeps the fans),
//                   except that fans already taken stay at the first
//                   point's share down to 3 °C below it
//   manual N        N % of the range, but never below the cool curve at E
//   hold            after 20 s of load ≥ 50 % the wanted speed is held for
//                   30 s after the last busy step
//   hot             T ≥ 90 °C: at least 74 % rising to 100 % at 98 °C
//   critical        raw ≥ 102 °C: maximum at once
//   rate            dead band 50 rpm; rise ≤ 120 rpm per step (250 when
//                   hot); fall 15 % of the distance, at least 50 rpm
//   stall           fan 0 more than 500 rpm below the applied speed on 15
//                   hot steps in a row: the fans go back to the system for
//                   300 s
//   writes          per fan: mode key 1 and the target, 150 ms, read back;
//                   written again once when the mode reads below 1 or the
//                   target is 60 rpm or more off; skipped entirely while
//                   nothing changed and the last write was confirmed
// Every failure hands the fans back and leaves a Russian message in
// state.error; the mode stays and the next step tries again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper.h"
#include "platform/base/clock.h"
#include "smc.h"
#include "sysmon.h"

namespace helper {

using Instant = platform::clock::Instant;

// The daemon's control record: one per process, behind the control lock.
struct Ctl {
  std::optional<double> smooth;  // smoothed temperature
  HelperState state;
  Mode mode;
  std::optional<Instant> backoff_until;  // stall back-off
  double held = 0;                       // rpm kept by the hold
  std::optional<Instant> hold_until;
  std::optional<Instant> busy_since;
  double output = 0;       // commanded rpm, moving toward the wanted speed
  double applied_rpm = 0;  // output last written to all fans
  uint32_t fails = 0;      // consecutive stalled hot steps
  bool forced = false;     // the fans are taken from the system
};

// What a step touches. The daemon uses system_hardware(); tests give a
// fake SMC, sensors and load.
class Hardware {
 public:
  virtual ~Hardware() = default;
  virtual std::vector<sysmon::Sensor> read_temps() = 0;
  // Total CPU load in percent since the previous call (the daemon's own
  // measuring window).
  virtual float cpu_load() = 0;
  virtual std::optional<double> read(const std::string& key) = 0;
  // As smc::write: nothing on success, the SMC's error code otherwise.
  virtual smc::WriteResult write(const std::string& key, double value) = 0;
  // The pause after writing a fan, before reading it back.
  virtual void pause(platform::clock::Duration d) = 0;
};

// The machine's SMC, sensors and CPU load.
Hardware& system_hardware();

// The six points of a built-in curve.
const std::vector<Point>& profile_points(Profile p);
// Share (percent) of a curve at temperature `e`: nothing below the first
// point, the last share from the last point on, linear in between.
std::optional<double> curve_share(const std::vector<Point>& points, double e);

struct Drive {
  double raw = 0;                     // driving temperature, °C
  std::optional<std::string> driver;  // the non-CPU sensor that drives
};
// The driving temperature: the hottest CPU sensor, unless another sensor
// with a limit scores higher (65 + 25 × (t − low)/(high − low)).
std::optional<Drive> drive(const std::vector<sysmon::Sensor>& sensors);

// "F{i}md" or "F{i}Md", whichever the SMC can read; nothing otherwise.
std::optional<std::string> fan_mode_key(Hardware& hw, unsigned fan);
// Fans that "FNum" announces: 0 when unreadable or not finite, at most 4.
unsigned fan_count(Hardware& hw);
// Takes one fan and sets its target; reads both keys back after 150 ms
// (0 for an unreadable key). The error is the message for the state.
std::expected<std::pair<double, double>, std::string> write_fan(Hardware& hw, const std::string& mode_key,
                                                                const std::string& target_key, double target);
// Gives every fan back to the system.
void release_fans(Ctl& ctl, Hardware& hw);
// One control step (control lock held by the caller): measure, leave the
// fans to the system in auto, check sensor and range, wait out a stall
// back-off, want a speed (mode, hold, hot floor), watch for a stall, move
// the output, and write the fans unless nothing changed.
void control_step(Ctl& ctl, Hardware& hw);

// ---- the step's arithmetic ----

// The smoothed temperature after a reading `raw` (the reading itself when
// there is no previous value).
double smoothed(std::optional<double> previous, double raw);
// The look-ahead in °C added for the load.
double look_ahead(double temp, float load);
// The speed a mode wants at temperature `e` for a fan turning between `min`
// and `max`; none where the system should keep the fans.
std::optional<double> wanted_speed(const Mode& mode, bool forced, double e, double min, double max);
// The least speed when hot (74 % of the range at 90 °C, 100 % at 98 °C).
double hot_floor(double temp, double min, double max);
// The output after one step toward `wanted` (dead band, rise and fall
// limits; `temp` decides whether the hot rise applies).
double next_output(double output, double wanted, double temp);

// The step's messages.
inline constexpr const char* kNoSensor = "нет датчика температуры или диапазона оборотов — управляет macOS";
inline constexpr const char* kStalled = "кулер не выходит на заданные обороты — управление отдано macOS";
inline constexpr const char* kNoFans = "вентиляторов не найдено";
inline constexpr const char* kNoRange = "не удалось прочитать диапазон оборотов";
inline constexpr const char* kNoModeKey = "ключ режима вентилятора не найден";

}  // namespace helper
