#include "power.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/base/thread_name.h"
#include "platform/mac/iokit_pm.h"

namespace power {

std::atomic<uint64_t> TOKEN{0};

namespace {

namespace pm = platform::iokit_pm;

// What `AWAKE` guards: the assertion held, if any, and the record in force.
struct AwakeState {
  std::mutex mu;
  bool held = false;
  pm::IOPMAssertionID id = pm::kIOPMNullAssertionID;
  Awake state;
};

// Never destroyed: an expiry thread may still wake after exit has begun.
AwakeState& AWAKE() {
  static AwakeState* s = new AwakeState;
  return *s;
}

void release_held_locked(AwakeState& s) {
  if (s.held) (void)pm::IOPMAssertionRelease(s.id);
  s.held = false;
  s.id = pm::kIOPMNullAssertionID;
}

uint64_t wall_seconds() {
  const auto since = platform::clock::wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Reads one field of the record by its position or key.
Result<void> read_field(Awake& a, size_t index, const json::Json& value) {
  switch (index) {
    case 0:
      a.on = TRY(json::read<bool>(value));
      break;
    case 1:
      a.display = TRY(json::read<bool>(value));
      break;
    case 2:
      a.minutes = TRY(json::read<uint32_t>(value));
      break;
    case 3:
      a.until = TRY(json::read<uint64_t>(value));
      break;
    default:
      break;
  }
  return {};
}

constexpr const char* kKeys[] = {"on", "display", "minutes", "until"};

}  // namespace

Result<Awake> read_awake(const json::Json& v) {
  Awake a;
  a.display = true;  // keeping the display awake is what a bare "on" means
  if (v.is_array()) {
    if (v.size() > 4) return Err("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    for (size_t i = 0; i < v.size(); ++i) TRY(read_field(a, i, v[i]));
    return a;
  }
  if (!v.is_object()) return Err(json::invalid_type(v, "struct Awake"));
  // In the object's order, so the first bad value is the one reported.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto* key = std::find(std::begin(kKeys), std::end(kKeys), it.key());
    if (key != std::end(kKeys)) TRY(read_field(a, static_cast<size_t>(key - std::begin(kKeys)), it.value()));
  }
  return a;
}

json::Json to_json(const Awake& a) {
  json::Json out = json::Json::object();
  out["on"] = a.on;
  out["display"] = a.display;
  out["minutes"] = a.minutes;
  out["until"] = a.until;
  return out;
}

Awake set(const Awake& request) {
  AwakeState& s = AWAKE();
  std::lock_guard<std::mutex> g(s.mu);
  release_held_locked(s);
  const uint64_t token = ++TOKEN;

  Awake next;
  next.display = request.display;
  next.minutes = std::min(request.minutes, kMaxMinutes);
  if (request.on) {
    CFStringRef type =
        request.display ? kIOPMAssertionTypePreventUserIdleDisplaySleep : kIOPMAssertionTypePreventUserIdleSystemSleep;
    pm::IOPMAssertionID id = pm::kIOPMNullAssertionID;
    if (pm::IOPMAssertionCreateWithName(type, pm::kIOPMAssertionLevelOn, CFStringMakeConstant(kAssertionName), &id) ==
        pm::kIOReturnSuccess) {
      s.held = true;
      s.id = id;
      next.on = true;
    }
  }
  if (next.on && next.minutes > 0) {
    const uint64_t seconds = 60ull * next.minutes;
    next.until = wall_seconds() + seconds;
    // Without its timer the assertion would outlive the end it promises, so
    // a request whose timer cannot start is not taken on.
    if (!platform::clock::spawn([seconds, token] { expiry_loop(seconds, token); })) {
      release_held_locked(s);
      next.on = false;
      next.until = 0;
    }
  }
  s.state = next;
  return next;
}

Awake current() {
  AwakeState& s = AWAKE();
  std::lock_guard<std::mutex> g(s.mu);
  return s.state;
}

void release() {
  Awake off = current();
  off.on = false;
  set(off);
}

void expiry_loop(uint64_t seconds, uint64_t token) {
  platform::name_this_thread("awake-expiry");
  platform::clock::sleep_for(platform::clock::seconds_saturating(seconds));
  AwakeState& s = AWAKE();
  std::lock_guard<std::mutex> g(s.mu);
  if (TOKEN.load() != token) return;
  release_held_locked(s);
  s.state.on = false;
  s.state.until = 0;
}

}  // namespace power
