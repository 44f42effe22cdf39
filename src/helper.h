// The fan helper: a root daemon that owns the fans, and the application's
// client for it.
//
// One executable, two roles. Started as `--helper UID` (by launchd, from
// the installed copy) it is the daemon: every 2 s it runs one control step
// (fan_control.h) for the fan mode it was last given, and it answers on the
// Unix-domain socket SOCKET_PATH, one request line and one reply line per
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
// A mode change is all or nothing: when the step that runs at once for the
// new mode reports an error, the daemon goes back to the mode it had and
// answers "err ..." with that error, so that a refused change leaves the
// daemon where the application (which keeps its preferences on a refusal)
// believes it is.
//
// The client side opens one connection per request (request()), reads the
// daemon's state (status()), sends modes (set_mode()), installs and removes
// the daemon with administrator rights (install(), uninstall()) and keeps it
// in the preferences' mode from a watcher thread (watch()). Messages of both
// sides are Russian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"
#include "prefs.h"

namespace helper {

// ---- fixed names, shared by the daemon, the client and the scripts ----
inline constexpr const char* VERSION = "0.9.4";
inline constexpr const char* LABEL = "app.quillhaven.helper";
inline constexpr const char* HELPER_PATH = "/Library/PrivilegedHelperTools/app.quillhaven.helper";
inline constexpr const char* PLIST_PATH = "/Library/LaunchDaemons/app.quillhaven.helper.plist";
inline constexpr const char* LOG_PATH = "/var/log/quillhaven-helper.log";
inline constexpr const char* SOCKET_PATH = "/var/run/quillhaven-helper.sock";
// The permitted user when none was given on the command line: root only.
inline constexpr uint32_t NO_USER = 4294967295u;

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
  std::string version;        // VERSION in a status reply; empty in the daemon's own copy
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

inline constexpr const char* UNKNOWN_REQUEST = "err команда не распознана";

// ---- the daemon ----

// Runs the daemon for the permitted user `uid` until SIGTERM or SIGINT.
// Returns 0 after an orderly stop (the fans handed back, the socket file
// removed), 1 when the socket cannot be set up ("bind <path>: <reason>" on
// standard error, which launchd sends to LOG_PATH).
int32_t run_daemon(uint32_t uid);
// The SIGTERM/SIGINT handler: sets the stop flag, nothing else.
void signal_stop(int sig);

// ---- the client ----

// Sends one request line and returns the text after "ok" (trimmed).
// Errors: "помощник не запущен" (no daemon on the socket), the system's
// text for a send or receive failure (a 20 s receive time-out included),
// "stream did not contain valid UTF-8", "нет ответа" for a reply that is
// neither "ok..." nor "err ...", and the text after "err " otherwise.
Result<std::string> request(std::string_view line);

struct Status {
  bool installed = false;  // the launchd property list exists
  bool running = false;    // the daemon answered "status" readably
  bool outdated = false;   // ... with another protocol version
  std::optional<HelperState> state;
};
json::Json status_json(const Status& status);
// Never fails: a daemon that does not answer is simply not running.
Status status();
// Sends "mode " + text; the reply's payload is dropped.
Result<void> set_mode(std::string_view mode);
// The mode text the fan preferences ask for ("auto" for anything unusable):
// "manual " + min(manual, 100); "custom " + the normalised curve when it
// parses; "curve " + cool/quiet, balanced for any other profile.
std::string prefs_mode(const prefs::Prefs& prefs);
std::string prefs_mode(std::string_view fan_mode, std::string_view fan_profile, uint8_t fan_manual,
                       std::string_view fan_custom);

// Runs a shell script as root through the administrator prompt.
// "отменено" when the user cancels the prompt; otherwise the script's
// error output (trimmed) when it fails.
Result<void> run_as_admin(std::string_view script);
// The same, with every failure in osascript's own words (trimmed), a
// cancelled prompt included.
Result<void> run_as_admin_verbatim(std::string_view script);
// Copies this executable into place, writes the launchd property list and
// loads it, then waits up to 20 × 250 ms for the new daemon to answer.
Result<void> install();
// Hands the fans back, unloads the daemon and removes its files (not the log).
Result<void> uninstall();
// Starts the watcher thread: at once and then every 10 s, sends the
// preferences' mode to a running daemon that is in another one.
void watch();

// ---- pieces of the above, for the scripts and the watcher ----

// Single-quoted for /bin/sh: it's → 'it'\''s'.
std::string shell_quote(std::string_view text);
// AppleScript string escaping: \ → \\, then " → \".
std::string applescript_escape(std::string_view text);
// The property list's three lines.
std::string plist_text(uint32_t uid);
// The root script that installs the executable at `exe` for user `uid`.
std::string install_script(std::string_view exe, uint32_t uid);
std::string uninstall_script();

// One watcher check. `wanted` is the preferences' mode text; `last_sent`
// the last text this watcher sent successfully (updated here). Returns the
// mode line it sent, if any.
std::optional<std::string> watch_step(const std::string& wanted, std::string& last_sent);

}  // namespace helper
