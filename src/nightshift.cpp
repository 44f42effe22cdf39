#include "nightshift.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/mac/core_brightness.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/objc.h"

namespace nightshift {

std::once_flag FRAMEWORK;

void open_framework() {
  // The handle is not kept: the framework stays loaded, and the class
  // lookup that follows tells whether it is there.
  (void)platform::dl::open("/System/Library/PrivateFrameworks/CoreBrightness.framework/CoreBrightness",
                           platform::dl::NOW);
}

namespace {

using platform::core_brightness::CBBlueLightClient;
using platform::core_brightness::CBBlueLightClientClass;

error::Error unavailable() { return error::Error::not_available("Night Shift"); }

// One client, released when dropped.
class Client {
 public:
  explicit Client(CBBlueLightClient* p) : p_(p) {}
  Client(Client&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client& operator=(Client&&) = delete;
  ~Client() {
    // clang's analyzer runs this destructor when a TRY that would make the
    // client returns early, though no client was made then.
    // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Branch)
    if (p_) p_->release();
  }
  CBBlueLightClient* operator->() const { return p_; }

 private:
  CBBlueLightClient* p_;
};

Result<Client> new_client() {
  auto* cls = static_cast<const CBBlueLightClientClass*>(platform::objc::get_class("CBBlueLightClient"));
  if (!cls) return Err(unavailable());
  CBBlueLightClient* p = cls->new_();
  if (!p) return Err(unavailable());
  return Client(p);
}

// The status block as the system fills it.
constexpr size_t kEnabled = 1;
constexpr size_t kSunPermitted = 2;
constexpr size_t kMode = 4;
constexpr size_t kStartHour = 8;
constexpr size_t kStartMinute = 12;
constexpr size_t kEndHour = 16;
constexpr size_t kEndMinute = 20;
constexpr size_t kAvailable = 32;
constexpr size_t kStatusSize = 33;

int32_t i32_at(const std::array<unsigned char, kStatusSize>& block, size_t offset) {
  int32_t v;
  std::memcpy(&v, block.data() + offset, sizeof v);
  return v;
}

// Minute of the day from an hour and minute that may be out of range.
uint16_t minute_of_day(int32_t hour, int32_t minute) {
  return static_cast<uint16_t>(std::clamp(hour, 0, 23) * 60 + std::clamp(minute, 0, 59));
}

float clean_strength(float s) { return std::isfinite(s) ? std::clamp(s, 0.0f, 1.0f) : 0.0f; }

}  // namespace

Result<State> status() {
  std::call_once(FRAMEWORK, open_framework);
  Client client = TRY(new_client());
  std::array<unsigned char, kStatusSize> block{};
  float strength = 0.0f;
  const bool ok = client->getBlueLightStatus(block.data());
  (void)client->getStrength(&strength);
  if (!ok || block[kAvailable] == 0) return Err(unavailable());

  State s;
  s.on = block[kEnabled] != 0;
  s.sun = block[kSunPermitted] != 0;
  s.mode = i32_at(block, kMode);
  s.strength = clean_strength(strength);
  s.from = minute_of_day(i32_at(block, kStartHour), i32_at(block, kStartMinute));
  s.to = minute_of_day(i32_at(block, kEndHour), i32_at(block, kEndMinute));
  return s;
}

Result<State> set(const State& wanted) {
  const State now = TRY(status());
  Client client = TRY(new_client());
  bool kept = true;
  if (wanted.from != now.from || wanted.to != now.to) {
    const int32_t from = wanted.from % 1440;
    const int32_t to = wanted.to % 1440;
    const int32_t schedule[4] = {from / 60, from % 60, to / 60, to % 60};
    kept = client->setSchedule(schedule) && kept;
  }
  if (wanted.mode != now.mode) kept = client->setMode(std::clamp(wanted.mode, 0, 2)) && kept;
  // A NaN compares unequal to nothing here, so it is never sent.
  if (std::fabs(wanted.strength - now.strength) > 0.001f) {
    kept = client->setStrength(std::clamp(wanted.strength, 0.0f, 1.0f), true) && kept;
  }
  if (wanted.on != now.on) kept = client->setEnabled(wanted.on) && kept;
  if (!kept) return Err(error::Error::message(error::Error::kNotKept));
  // What took effect, read before this client goes.
  return status();
}

json::Json to_json(const State& s) {
  return json::Json{{"on", s.on}, {"strength", json::f32(s.strength)}, {"mode", s.mode},
                    {"from", s.from}, {"to", s.to}, {"sun", s.sun}};
}

Result<State> read_state(const json::Json& v) {
  if (!v.is_object()) return Err(json::invalid_type(v, "struct State"));
  State s;
  // Values in the object's order, so the first bad one is the one reported;
  // then the missing ones in the record's order.
  bool seen[5] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "on") {
      s.on = TRY(json::read<bool>(*it));
      seen[0] = true;
    } else if (key == "strength") {
      s.strength = TRY(json::read<float>(*it));
      seen[1] = true;
    } else if (key == "mode") {
      s.mode = TRY(json::read<int32_t>(*it));
      seen[2] = true;
    } else if (key == "from") {
      s.from = TRY(json::read<uint16_t>(*it));
      seen[3] = true;
    } else if (key == "to") {
      s.to = TRY(json::read<uint16_t>(*it));
      seen[4] = true;
    } else if (key == "sun") {
      s.sun = TRY(json::read<bool>(*it));
    }
  }
  constexpr const char* kRequired[5] = {"on", "strength", "mode", "from", "to"};
  for (int i = 0; i < 5; ++i) {
    if (!seen[i]) return Err(std::string("missing field `") + kRequired[i] + "`");
  }
  return s;
}

}  // namespace nightshift
