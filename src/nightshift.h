// Night Shift: the system's warm-light setting, read and changed through
// the system's private blue-light client, which is looked up by name on
// every call (the framework is opened once per process, on first use).
//
// The program keeps no Night Shift state of its own: the settings live in
// the system. Everything that goes wrong (framework or class missing, no
// client, the status call refused, Night Shift not supported on this Mac)
// is the one error "not available on this macOS: Night Shift".
//
//   auto now = TRY(nightshift::status());
//   now.on = true;
//   auto after = TRY(nightshift::set(now));   // sends only "setEnabled:"
#pragma once

#include <cstdint>
#include <mutex>

#include "error.h"
#include "json.h"

namespace nightshift {

struct State {
  bool on = false;
  float strength = 0.0f;  // 0-1
  int32_t mode = 0;       // 0 manual, 1 sunset to sunrise, 2 custom from-to
  uint16_t from = 0;      // minute of the day, 0-1439
  uint16_t to = 0;
  bool sun = false;  // the sunset schedule is permitted; read only
  bool operator==(const State&) const = default;
};

// Opens the framework that defines the client class. Run once, through
// FRAMEWORK; a failed open is not reported (the class lookup decides).
void open_framework();
extern std::once_flag FRAMEWORK;

// The current settings. Strength is clamped to 0-1 and the schedule's hours
// and minutes to 0-23 and 0-59; the mode is passed on as the system gives it.
Result<State> status();

// Applies what differs from the current settings, in the order schedule,
// mode, strength, enabled, and answers the settings read back afterwards.
// `from` and `to` are taken modulo a day, the mode is clamped to 0-2 and
// the strength to 0-1; a strength within 0.001 of the current one counts as
// unchanged; `sun` is never written. A request equal to the current
// settings sends nothing. A setting the system did not keep fails with
// "the system could not keep the setting".
Result<State> set(const State& wanted);

// ---- JSON ----

// {"on", "strength", "mode", "from", "to", "sun"}, in that order.
json::Json to_json(const State& s);
// A page's record: `on`, `strength`, `mode`, `from` and `to` required, `sun`
// optional (false); unknown keys ignored. Errors read like
// "missing field `to`" and "invalid type: string \"x\", expected a boolean".
Result<State> read_state(const json::Json& v);

}  // namespace nightshift
