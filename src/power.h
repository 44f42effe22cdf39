// Keep awake: one power assertion at a time that keeps the machine, or the
// machine and its display, from sleeping through idleness, until switched
// off or for a number of minutes.
//
// set() replaces whatever is held: it releases the old assertion, creates
// the new one ("PreventUserIdleDisplaySleep" or "PreventUserIdleSystemSleep",
// level 255, named "Tessaron: keep awake") and, for a limited request,
// starts a detached expiry thread. Every set() bumps TOKEN; an expiry thread
// acts only while TOKEN still holds the value its own set() produced, so a
// newer request is never cut short by an older timer.
//
// Nothing is stored on disk: every start begins with sleep allowed, and
// release() (on exit) lets go of the assertion.
#pragma once

#include <atomic>
#include <cstdint>

#include "error.h"
#include "json.h"

namespace power {

// The request and the state now in force.
struct Awake {
  bool on = false;       // an assertion is in force
  bool display = false;  // keep the display awake too (else only the system)
  uint32_t minutes = 0;  // requested duration, 0 = no limit, at most 1440
  uint64_t until = 0;    // expiry in seconds since 1970, 0 = none
  bool operator==(const Awake&) const = default;
};

inline constexpr uint32_t kMaxMinutes = 1440;
inline constexpr const char* kAssertionName = "Tessaron: keep awake";

// Bumped by every set(); an expiry thread acts only while it is unchanged.
extern std::atomic<uint64_t> TOKEN;

// The record from JSON: an object whose keys "on" (default false), "display"
// (default true), "minutes" and "until" (default 0) are each optional (other
// keys are ignored), or the four values as an array in that order. Errors
// read like "invalid type: string \"x\", expected a boolean" and
// "invalid type: integer `5`, expected struct Awake".
Result<Awake> read_awake(const json::Json& v);
// {"on","display","minutes","until"} in that order.
json::Json to_json(const Awake& a);

// Replaces the assertion as `request` asks (its until is ignored) and returns
// the record now in force: minutes capped at 1440; on false when the
// assertion cannot be created.
Awake set(const Awake& request);
// A copy of the record now in force.
Awake current();
// set() with on false and the current minutes and display.
void release();
// Body of the expiry thread: sleeps `seconds`, then switches off unless a
// newer set() came first (TOKEN != token).
void expiry_loop(uint64_t seconds, uint64_t token);

}  // namespace power
