/*
 * Keeps the power assertions this process holds in a mutex-guarded list and mirrors them into the
 * machine's shared "power" section, so other processes and tests can see them. Create and release
 * both work in the same order: log the call, check the failure switches, check the arguments,
 * change the local list, then publish it. If publishing fails, the local change is undone, so the
 * local list and the machine's list never disagree about this process. Reading the machine's list
 * leaves out assertions whose holder process no longer exists.
 */
#include "platform/mac/iokit_pm.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "platform/mac/iokit_pm_testing.h"
#include "platform/sim/call_log.h"
#include "platform/sim/sim.h"

namespace platform::iokit_pm {
namespace {

using Json = nlohmann::ordered_json;

// These names appear in the call log and are also the keys that the failure switches match
// against.
constexpr const char* kCreate = "IOPMAssertionCreateWithName";
constexpr const char* kRelease = "IOPMAssertionRelease";

// next_id only ever grows, so within one process no id is handed out twice; mu guards every field.
struct State {
  std::mutex mu;
  IOPMAssertionID next_id = 0x1001;
  std::vector<Assertion> held;
  CallLog log;
  FailureSwitches<IOReturn> failures;
};

// Allocated once and never deleted, so the state is still valid for calls made while statics are
// being destroyed.
State& state_ref() {
  static State* s = new State;
  return *s;
}

// Formats ids and codes as lowercase hex with a 0x prefix, e.g. 4097 gives "0x1001"; negative
// IOReturn codes are cast first, so they print as their unsigned 32 bits.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// A pid counts as alive when signal 0 reaches it, or when it exists but belongs to another user
// (EPERM). A pid of 0 or below is never alive, which also keeps kill from addressing a process
// group.
bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

Json to_json(const Assertion& a) {
  return {{"id", a.id}, {"type", a.type}, {"level", a.level}, {"name", a.name}, {"pid", a.pid}};
}

// Lenient reader: a section that is no object, or that has no array "assertions", gives an empty
// list; list elements that are no object are skipped; missing fields default to zero or empty.
std::vector<Assertion> assertions_of(const Json& section) {
  std::vector<Assertion> out;
  const Json list = section.is_object() ? section.value("assertions", Json::array()) : Json::array();
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    Assertion a;
    a.id = e.value("id", 0u);
    a.type = e.value("type", "");
    a.level = e.value("level", 0u);
    a.name = e.value("name", "");
    a.pid = e.value("pid", 0);
    out.push_back(a);
  }
  return out;
}

// The section used when machine.json has none; it lives for the whole process, for the same reason
// as state_ref.
const Json& empty_section() {
  static const Json* e = new Json{{"assertions", Json::array()}};
  return *e;
}

std::vector<Assertion> read_section() { return assertions_of(machine_section("power", empty_section())); }

// Writes this process's assertions into the machine's list, dropping those
// of processes that have ended, under machine.json's lock so another
// process's assertion made meanwhile is kept; false when the machine could
// not keep the list.
bool publish_locked(State& s) {
  const int self = static_cast<int>(::getpid());
  return edit_machine_section("power", empty_section(), [&](Json& section) {
    Json list = Json::array();
    // Other processes' live entries come first, then whatever this process holds now, so a
    // released entry drops out just by being absent. Example: machine {A pid 50 live, B self, C
    // pid 77 ended} and held {B, D} give {A, B, D}.
    for (const Assertion& a : assertions_of(section)) {
      if (a.pid != self && alive(a.pid)) list.push_back(to_json(a));
    }
    for (const Assertion& a : s.held) list.push_back(to_json(a));
    // Replaces the whole section, so any other keys it held are dropped.
    section = Json{{"assertions", list}};
    return true;
  });
}

}  // namespace

IOReturn IOPMAssertionCreateWithName(CFStringRef type, IOPMAssertionLevel level, CFStringRef name,
                                     IOPMAssertionID* id) {
  State& s = state_ref();
  // The mutex stays held while publishing, so two threads of this process cannot interleave their
  // read-modify-write of the machine section.
  std::lock_guard<std::mutex> g(s.mu);
  const std::string type_text = cf::text(type);
  const std::string name_text = cf::text(name);
  std::string text = std::string(kCreate) + "(" + type_text + ", " + std::to_string(level) + ", " + name_text + ")";
  IOReturn result = kIOReturnSuccess;
  // An armed failure switch wins over the argument checks; no refusal touches next_id.
  if (auto code = s.failures.take(kCreate)) {
    result = *code;
  } else if (!id || !name || (type_text != "PreventUserIdleDisplaySleep" && type_text != "PreventUserIdleSystemSleep")) {
    result = kIOReturnBadArgument;
  }
  if (result != kIOReturnSuccess) {
    s.log.add(text + " -> " + hex(static_cast<uint32_t>(result)));
    return result;
  }
  Assertion a;
  // The id is taken before publishing, so a create that fails to publish still uses up its id.
  a.id = s.next_id++;
  a.type = type_text;
  a.level = level;
  a.name = name_text;
  a.pid = static_cast<int>(::getpid());
  // Appended before publishing because publish_locked writes s.held exactly as it stands.
  s.held.push_back(a);
  if (!publish_locked(s)) {
    // The machine could not keep it: no other process would see it.
    s.held.pop_back();
    s.log.add(text + " -> " + hex(static_cast<uint32_t>(kIOReturnError)));
    return kIOReturnError;
  }
  *id = a.id;
  // *id is written only on success; on any refusal the caller's variable keeps its old value.
  s.log.add(text + " = " + hex(a.id));
  return kIOReturnSuccess;
}

IOReturn IOPMAssertionRelease(IOPMAssertionID id) {
  State& s = state_ref();
  std::lock_guard<std::mutex> g(s.mu);
  std::string text = std::string(kRelease) + "(" + hex(id) + ")";
  // The switch answers before the id is looked up, so even an unknown id gets the switched code.
  if (auto code = s.failures.take(kRelease)) {
    s.log.add(text + " -> " + hex(static_cast<uint32_t>(*code)));
    return *code;
  }
  for (auto it = s.held.begin(); it != s.held.end(); ++it) {
    if (it->id != id) continue;
    const Assertion released = *it;
    s.held.erase(it);
    if (!publish_locked(s)) {
      // Still on the machine's list: still held, and the caller may try again.
      s.held.push_back(released);
      s.log.add(text + " -> " + hex(static_cast<uint32_t>(kIOReturnError)));
      return kIOReturnError;
    }
    s.log.add(text);
    return kIOReturnSuccess;
  }
  // Reached for any id this process does not hold, including kIOPMNullAssertionID and an id
  // already released.
  s.log.add(text + " -> " + hex(static_cast<uint32_t>(kIOReturnBadArgument)));
  return kIOReturnBadArgument;
}

std::vector<Assertion> held() {
  State& s = state_ref();
  std::lock_guard<std::mutex> g(s.mu);
  // A copy taken under the lock, so the caller can keep reading it while other threads create or
  // release.
  return s.held;
}

// Reads the machine's list without this process's mutex. Entries of ended processes are filtered
// out here but stay in machine.json until the next publish drops them.
std::vector<Assertion> system_assertions() {
  std::vector<Assertion> out;
  for (const Assertion& a : read_section()) {
    if (alive(a.pid)) out.push_back(a);
  }
  return out;
}

std::vector<std::string> calls() { return state_ref().log.entries(); }

void clear_calls() { state_ref().log.clear(); }

void fail(const std::string& call, IOReturn code, int times) { state_ref().failures.add(call, code, times); }

void clear_failures() { state_ref().failures.clear(); }

}  // namespace platform::iokit_pm
