/*
 * Simulates the HID event-system calls that list temperature sensors and read them, taking values
 * from the shared thermal state in smc_state. lookup hands these functions out by symbol name
 * unless the name was hidden. A client lists services only after a matching dictionary for the
 * temperature usage has been set. Each service holds an index into the sensors, and its name and
 * reading are fetched fresh at each call.
 */
#include "platform/mac/hid_sensors.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "platform/mac/hid_sensors_testing.h"
#include "platform/sim/smc_state.h"

namespace platform::hid_sensors {
namespace {

// Each object kind gets its own type id, so cf::as rejects a ref of the wrong kind.
const CFTypeID kClientTypeID = cf::register_type();
const CFTypeID kServiceTypeID = cf::register_type();
const CFTypeID kEventTypeID = cf::register_type();

struct Client : cf::Object {
  Client() : Object(kClientTypeID) {}
  // Mutable because cf::as yields a const pointer and set_matching writes through it.
  mutable bool matches_temperature = false;
};

struct Service : cf::Object {
  explicit Service(size_t index) : Object(kServiceTypeID), index(index) {}
  // Fixed when the services are listed; if the sensor list later shrinks below it, the calls below
  // return null for this service.
  const size_t index;  // into the thermal machine's sensors
};

struct Event : cf::Object {
  Event(IOHIDEventType type, double celsius) : Object(kEventTypeID), type(type), celsius(celsius) {}
  const IOHIDEventType type;
  const double celsius;
};

CFTypeRef ref(const cf::Object* object) { return object; }

struct Stub {
  std::mutex mu;
  std::set<std::string> hidden;
};

Stub& stub() {
  static Stub* s = new Stub;
  return *s;
}

// The integer under `key` in a matching dictionary.
std::optional<int64_t> matching_int(CFDictionaryRef matching, CFStringRef key) {
  const void* value = CFDictionaryGetValue(matching, key);
  int64_t n = 0;
  // A value that is not a number, or cannot be read as a 64-bit integer, gives none.
  if (CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &n)) {
    return std::nullopt;
  }
  return n;
}

IOHIDEventSystemClientRef client_create(CFAllocatorRef) { return ref(new Client); }

int client_set_matching(IOHIDEventSystemClientRef client, CFDictionaryRef matching) {
  const auto* c = cf::as<Client>(client, kClientTypeID);
  if (!c) return 0;
  // Matches only a dictionary of exactly two entries, PrimaryUsagePage 0xFF00 and PrimaryUsage 5;
  // any other dictionary turns matching off, and a real client gets 1 either way.
  c->matches_temperature = CFDictionaryGetCount(matching) == 2 &&
                           matching_int(matching, CFSTR("PrimaryUsagePage")) == 0xFF00 &&
                           matching_int(matching, CFSTR("PrimaryUsage")) == 5;
  return 1;
}

CFArrayRef client_copy_services(IOHIDEventSystemClientRef client) {
  const auto* c = cf::as<Client>(client, kClientTypeID);
  if (!c) return nullptr;
  std::vector<CFTypeRef> services;
  // Without a temperature match the array is empty; otherwise there is one new service per sensor,
  // the count taken under smc_state::look.
  if (c->matches_temperature) {
    size_t n = 0;
    smc_state::look([&](const smc_state::State& st) { n = st.sensors.size(); });
    for (size_t i = 0; i < n; ++i) services.push_back(ref(new Service(i)));
  }
  return cf::make_array(std::move(services));
}

CFTypeRef service_copy_property(IOHIDServiceClientRef service, CFStringRef key) {
  const auto* s = cf::as<Service>(service, kServiceTypeID);
  // Only "Product" is answered, with the sensor's name; an empty name is answered as none.
  if (!s || cf::text(key) != "Product") return nullptr;
  std::string name;
  smc_state::look([&](const smc_state::State& st) {
    if (s->index < st.sensors.size()) name = st.sensors[s->index].name;
  });
  if (name.empty()) return nullptr;
  return cf::make_string(name);
}

IOHIDEventRef service_copy_event(IOHIDServiceClientRef service, IOHIDEventType type, int32_t, int64_t) {
  const auto* s = cf::as<Service>(service, kServiceTypeID);
  // Only temperature events are made; the reading is copied into the event, so later sensor
  // changes leave it unchanged.
  if (!s || type != kIOHIDEventTypeTemperature) return nullptr;
  std::optional<double> celsius;
  smc_state::look([&](const smc_state::State& st) {
    if (s->index < st.sensors.size()) celsius = st.sensors[s->index].celsius;
  });
  if (!celsius) return nullptr;
  return ref(new Event(type, *celsius));
}

double event_get_float_value(IOHIDEventRef event, IOHIDEventField field) {
  const auto* e = cf::as<Event>(event, kEventTypeID);
  if (!e) return 0;
  // Any other field, or an event of another type, reads 0.
  return field == kIOHIDEventFieldTemperatureLevel && e->type == kIOHIDEventTypeTemperature ? e->celsius : 0;
}

}  // namespace

void* lookup(const char* symbol) {
  if (!symbol) return nullptr;
  {
    Stub& s = stub();
    std::lock_guard<std::mutex> g(s.mu);
    // A hidden name returns null before the table is consulted, exactly as an unknown name does.
    if (s.hidden.count(symbol)) return nullptr;
  }
  const std::string name(symbol);
  if (name == "IOHIDEventSystemClientCreate") return reinterpret_cast<void*>(&client_create);
  if (name == "IOHIDEventSystemClientSetMatching") return reinterpret_cast<void*>(&client_set_matching);
  if (name == "IOHIDEventSystemClientCopyServices") return reinterpret_cast<void*>(&client_copy_services);
  if (name == "IOHIDServiceClientCopyProperty") return reinterpret_cast<void*>(&service_copy_property);
  if (name == "IOHIDServiceClientCopyEvent") return reinterpret_cast<void*>(&service_copy_event);
  if (name == "IOHIDEventGetFloatValue") return reinterpret_cast<void*>(&event_get_float_value);
  return nullptr;
}

void hide(const std::string& symbol) {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.hidden.insert(symbol);
}


}  // namespace platform::hid_sensors
