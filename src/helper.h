// The fan helper: a root daemon that owns the fans, and the application's
// client for it.
//
// One executable, two roles. Started as `--helper UID` (by launchd, from
// the installed copy) it is the daemon: every 2 s it runs one control step
// (fan_control.h) for the fan mode it was last given, and it answers on the
// Unix-domain socket kSocketPath, one request line and one reply line per
// connection. Only the installing user (UID) and root may talk to it.
//
// Protocol (every reply ends with "\n"):
//   ping                   ok 0.9.4
//   status                 ok {"version":"0.9.4","mode":"auto",...}   (HelperState)
//   mode auto              ok | err <why the step cannot drive the fans>
//   mode manual N          N 0..100, decimal, optional leading "+"
//   mode custom C          C a curve as parse_points() accepts it
//   mode curve P           P quiet | balanced | cool
//   anything else          err команда не распознана
// A request line is at most 256 bytes of UTF-8 and must arrive within 5 s
// of the connection being accepted; otherwise the connection is closed
// without a reply.
//
// A mode change takes effect whatever its first step finds: when the step
// that runs at once for the new mode reports an error, the daemon answers
// "err ..." with that error but keeps the new mode, and its next steps try
// it again (a sensor that comes back, a fan that answers). The application
// keeps its preferences on such a refusal, so "fan_apply" then sends the
// mode its preferences ask for again (commands.h).
//
// This header holds what both sides share: the fixed names, modes and
// curves, the status record and the request lines. The daemon is in
// helper_daemon.h (run_daemon()), the application's side in helper_client.h.
// Messages of both sides are Russian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"

namespace helper {

// ---- fixed names, shared by the daemon, the client and the scripts ----
inline constexpr const char* kVersion = "0.9.4";
inline constexpr const char* kLabel = "app.quillhaven.helper";
inline constexpr const char* kHelperPath = "/Library/PrivilegedHelperTools/app.quillhaven.helper";
inline constexpr const char* kPlistPath = "/Library/LaunchDaemons/app.quillhaven.helper.plist";
inline constexpr const char* kLogPath = "/var/log/quillhaven-helper.log";
inline constexpr const char* kSocketPath = "/var/run/quillhaven-helper.sock";
// The permitted user when none was given on the command line: root only.
inline constexpr uint32_t kNoUser = 4294967295u;

// ---- fan modes and curves ----

// One curve point: temperature in °C and fan share in percent of the range.
struct Point {
  uint8_t t = 0;
  uint8_t s = 0;
  bool operator==(const Point&) const = default;
};

// The built-in curves.
enum class Profile { Quiet, Balanced, Cool };

// The fan mode the daemon follows.
struct Mode {
  enum class Kind { Auto, Curve, Manual, Custom };
  Kind kind = Kind::Auto;
  Profile profile = Profile::Balanced;  // Curve
  uint8_t share = 0;                    // Manual, 0..100
  std::vector<Point> points;            // Custom

  static Mode automatic() { return {}; }
  static Mode curve(Profile p) { return {Kind::Curve, p, 0, {}}; }
  static Mode manual(uint8_t share) { return {Kind::Manual, Profile::Balanced, share, {}}; }
  static Mode custom(std::vector<Point> pts) { return {Kind::Custom, Profile::Balanced, 0, std::move(pts)}; }
  bool operator==(const Mode&) const = default;
};

// "auto", "curve cool", "manual 40", "custom 50:0,90:100".
std::string mode_text(const Mode& mode);
// "quiet", "balanced", "cool".
const char* profile_name(Profile p);
// Exactly "quiet", "balanced" or "cool" (case-sensitive); nothing otherwise.
std::optional<Profile> parse_profile(std::string_view word);

// A curve text "t:s,t:s,...": 2 to 8 points, temperatures 20..110 strictly
// rising, shares 0..100 never falling. Errors, in the order they are checked:
//   a piece without ":"              точка вида «температура:доля»
//   a temperature that is no u8      температура — целое число
//   a share that is no u8            доля — целое число 0-100
//   fewer than 2 or more than 8      нужно от 2 до 8 точек
//   out of range                     температура 20-110 °C, доля 0-100 %
//   not rising / falling share       температура должна расти, а обороты — не падать
// Numbers are decimal with an optional leading "+", nothing else.
Result<std::vector<Point>> parse_points(std::string_view text);
// One "t:s" piece (only its own three checks).
Result<Point> parse_point(std::string_view piece);
// "t:s" pieces joined by ",".
std::string format_points(const std::vector<Point>& points);

// ---- the status record ----

// What the daemon reports. Its JSON keys are the field names, in this
// order; non-finite numbers are written as null.
struct HelperState {
  std::string version;        // kVersion in a status reply; empty in the daemon's own copy
  std::string mode = "auto";  // mode_text of the current mode
  bool applied = false;       // the last fan write was confirmed by reading back
  std::optional<double> temp;    // smoothed driving temperature, °C
  std::optional<double> target;  // last rpm target written (last fan written)
  std::optional<std::string> detail;  // read-back summary of the last fan write
  std::optional<std::string> error;   // why the current mode is not driving the fans
  float load = 0;             // total CPU load of the last step, percent
  double ahead = 0;           // look-ahead the last step added, °C
  uint32_t cool_s = 0;        // seconds left of the hold while the load is low
  std::optional<std::string> driver;  // non-CPU sensor that drives, if any
  bool operator==(const HelperState&) const = default;
};

json::Json state_json(const HelperState& state);
// Reads a status payload: keys by name, unknown keys skipped, missing keys
// take their defaults; invalid JSON, trailing text, a repeated key or a
// wrong type make it unreadable.
Result<HelperState> read_state(std::string_view text);

// ---- protocol ----

struct Request {
  enum class Kind { Ping, Status, SetMode };
  Kind kind = Kind::Ping;
  Mode mode;  // SetMode
};

// Parses one request line (without its "\n"); nothing when it is not one
// of the table above.
std::optional<Request> parse_request(std::string_view line);

inline constexpr const char* kUnknownRequest = "err команда не распознана";

}  // namespace helper
