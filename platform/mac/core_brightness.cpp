/*
 * Answers the Night Shift client's messages from the "night_shift" section of machine.json: every
 * getter reads the section afresh, and every setter rewrites its fields through
 * edit_machine_section, so the settings last across runs. One process-wide State holds a mutex
 * that lets one message run at a time, the log of messages, a count of clients made and not
 * released, and two switches that make "new" answer nil or the status call fail. The exported
 * class object holds only the "new" entry; a caller gets a client from it, sends messages, and
 * ends with release, which deletes the client.
 */
#include "platform/mac/core_brightness.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/mac/core_brightness_testing.h"
#include "platform/sim/call_log.h"
#include "platform/sim/sim.h"

namespace platform::core_brightness {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSection = "night_shift";

// Shared by every client. The two switches are atomic, so set_new_nil and set_status_refused can
// flip them without taking mu, while messages read them under it.
struct State {
  std::mutex mu;  // one message at a time, so a setter's read-modify-write is whole
  CallLog messages;
  // Raised by new_client and lowered by release, so a client that is never released leaves it
  // above zero.
  int live = 0;
  std::atomic<bool> new_nil{false};
  std::atomic<bool> status_refused{false};
};

// Allocated once and never deleted, so the mutex and log stay usable even after other statics are
// destroyed.
State& state() {
  static State* s = new State;
  return *s;
}

std::string float_text(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// A float as the double whose shortest text is the float's, so that
// machine.json shows 0.3 rather than 0.30000001192092896.
double stored(float f) { return std::strtod(float_text(f).c_str(), nullptr); }

Json section() { return machine_section(kSection, default_section()); }

// A missing or non-integer value reads as 0, so "mode": "x" is reported as mode 0.
int32_t int_of(const Json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_number_integer() ? it->get<int32_t>() : 0;
}
// Only a JSON true counts; a missing key, 1 or "yes" all read as false.
bool bool_of(const Json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

// Callers hold s.mu, which keeps log entries in the order the messages ran.
void log(State& s, std::string text) { s.messages.add(std::move(text)); }

// Changes the stored settings under machine.json's lock, so another
// process's change to another setting is kept; false when the machine
// could not keep it.
template <typename Fn>
bool change(std::string message, Fn&& fn) {
  // mu is held for the whole file edit, so two setters in this process cannot interleave. The
  // message is logged even when the edit is not kept. A section that is not an object is replaced
  // by the defaults before fn writes into it.
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  log(s, std::move(message));
  return edit_machine_section(kSection, default_section(), [&](Json& sec) {
    if (!sec.is_object()) sec = default_section();
    fn(sec);
    return true;
  });
}

// memcpy rather than an int32 store, because the caller's block need not be aligned; the value is
// written in host byte order.
void put_i32(unsigned char* block, size_t offset, int32_t v) { std::memcpy(block + offset, &v, sizeof v); }

// "new" is logged even when it answers nil; only a client that is really made counts toward live,
// so each release balances one increment.
CBBlueLightClient* new_client() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  log(s, "new");
  if (s.new_nil) return nullptr;
  ++s.live;
  return new CBBlueLightClient;
}

// The object that get_class's result is cast to.
const CBBlueLightClientClass kClass{&new_client};

}  // namespace

Json default_section() {
  return Json{{"available", true}, {"enabled", false},  {"sun_permitted", true}, {"mode", 0},
              {"strength", 0.5},   {"start_hour", 22},  {"start_minute", 0},     {"end_hour", 7},
              {"end_minute", 0}};
}

// Only the documented bytes are written; byte 3, bytes 24 to 31 and anything past 32 keep whatever
// the caller had. A refused status is still logged, writes nothing and returns false.
bool CBBlueLightClient::getBlueLightStatus(void* status) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  log(s, "getBlueLightStatus:");
  if (s.status_refused) return false;
  const Json sec = section();
  auto* block = static_cast<unsigned char*>(status);
  const bool enabled = bool_of(sec, "enabled");
  block[0] = enabled ? 1 : 0;  // active now; a manual schedule is active while enabled
  block[1] = enabled ? 1 : 0;
  block[2] = bool_of(sec, "sun_permitted") ? 1 : 0;
  put_i32(block, 4, int_of(sec, "mode"));
  put_i32(block, 8, int_of(sec, "start_hour"));
  put_i32(block, 12, int_of(sec, "start_minute"));
  put_i32(block, 16, int_of(sec, "end_hour"));
  put_i32(block, 20, int_of(sec, "end_minute"));
  block[32] = bool_of(sec, "available") ? 1 : 0;
  return true;
}

// Returns true even when strength is missing or not a number, giving 0 then; the stored double is
// narrowed to float.
bool CBBlueLightClient::getStrength(float* strength) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  log(s, "getStrength:");
  const Json sec = section();
  auto it = sec.find("strength");
  *strength = it != sec.end() && it->is_number() ? static_cast<float>(it->get<double>()) : 0.0f;
  return true;
}

// The four ints are copied out first, so the schedule may be unaligned. Values 1, 0, 7, 30 log
// "setSchedule: 1:0-7:30" and are stored as given.
bool CBBlueLightClient::setSchedule(const void* schedule) {
  int32_t v[4];
  std::memcpy(v, schedule, sizeof v);
  return change("setSchedule: " + std::to_string(v[0]) + ":" + std::to_string(v[1]) + "-" + std::to_string(v[2]) +
                    ":" + std::to_string(v[3]),
                [&](Json& sec) {
                  sec["start_hour"] = v[0];
                  sec["start_minute"] = v[1];
                  sec["end_hour"] = v[2];
                  sec["end_minute"] = v[3];
                });
}

bool CBBlueLightClient::setMode(int mode) {
  return change("setMode: " + std::to_string(mode), [&](Json& sec) { sec["mode"] = mode; });
}

// commit appears only in the log. The float passes through stored(), so 0.3f is written to
// machine.json as 0.3.
bool CBBlueLightClient::setStrength(float strength, bool commit) {
  return change("setStrength:commit: " + float_text(strength) + (commit ? " YES" : " NO"),
                [&](Json& sec) { sec["strength"] = stored(strength); });
}

bool CBBlueLightClient::setEnabled(bool enabled) {
  return change(std::string("setEnabled: ") + (enabled ? "YES" : "NO"), [&](Json& sec) { sec["enabled"] = enabled; });
}

// The log entry and the live decrement happen under the lock in their own scope, and the object is
// deleted after the lock is dropped; the pointer is dead after this call.
void CBBlueLightClient::release() {
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    log(s, "release");
    --s.live;
  }
  delete this;
}

std::vector<std::string> messages() { return state().messages.entries(); }

void clear_messages() { state().messages.clear(); }

// live is a plain int, so it is read under mu like every change to it.
int live_clients() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.live;
}

void set_new_nil(bool nil) { state().new_nil = nil; }
void set_status_refused(bool refused) { state().status_refused = refused; }

// Exported under the image path and the symbol name the Objective-C runtime gives a class object.
std::vector<dl::Export> exports() {
  return {{kImage, "OBJC_CLASS_$_CBBlueLightClient", const_cast<CBBlueLightClientClass*>(&kClass)}};
}

}  // namespace platform::core_brightness
