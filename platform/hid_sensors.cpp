/*
 * Simulates the HID event system calls that read temperature sensors, handed out by lookup() as
 * function pointers. A client lists services only after it is given a matching dictionary with
 * exactly the two usage keys and values client_set_matching checks. It then gets one service per
 * sensor in the shared SMC state, each service naming its sensor by index. Product names and
 * temperature events read that state again on each call, so they follow changes made after the
 * services were copied. hide() makes lookup() report a symbol as missing.
 */
#include "hid_sensors.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "smc_state.h"

namespace platform::hid_sensors {
namespace {

// Ids past kFirstPlatformTypeID keep these kinds apart from the CoreFoundation ones.
constexpr cf::CFTypeID kClientTypeID = cf::kFirstPlatformTypeID + 10;
constexpr cf::CFTypeID kServiceTypeID = cf::kFirstPlatformTypeID + 11;
constexpr cf::CFTypeID kEventTypeID = cf::kFirstPlatformTypeID + 12;

struct Client : cf::CFObject {
  Client() : CFObject(kClientTypeID) {}
  // mutable because the client is handed out as a const reference and set later through
  // client_set_matching.
  mutable bool matches_temperature = false;
};

struct Service : cf::CFObject {
  explicit Service(size_t index) : CFObject(kServiceTypeID), index(index) {}
  // Only an index: a property or event lookup past the sensors present at that time gives null.
  const size_t index;  // into the thermal machine's sensors
};

struct Event : cf::CFObject {
  Event(IOHIDEventType type, double celsius) : CFObject(kEventTypeID), type(type), celsius(celsius) {}
  const IOHIDEventType type;
  const double celsius;
};

struct Stub {
  std::mutex mu;
  std::set<std::string> hidden;
};

Stub& stub() {
  static Stub* s = new Stub;
  return *s;
}

// Counts every event handed out and is never lowered, so events_copied() is a total since start.
std::atomic<long> g_events{0};

const Service* as_service(cf::CFTypeRef obj) {
  return obj && obj->type_id() == kServiceTypeID ? static_cast<const Service*>(obj) : nullptr;
}

IOHIDEventSystemClientRef client_create(cf::CFAllocatorRef) { return new Client; }

int client_set_matching(IOHIDEventSystemClientRef client, cf::CFDictionaryRef matching) {
  // Returns 1 for any client, even when the dictionary does not match; a mismatch only turns
  // matching off. An extra key is also a mismatch, since the size must be exactly 2.
  if (!client || client->type_id() != kClientTypeID) return 0;
  const auto m = cf::to_json(matching);
  const bool temperature = m.is_object() && m.size() == 2 && m.value("PrimaryUsagePage", -1) == 0xFF00 &&
                           m.value("PrimaryUsage", -1) == 5;
  static_cast<const Client*>(client)->matches_temperature = temperature;
  return 1;
}

cf::CFArrayRef client_copy_services(IOHIDEventSystemClientRef client) {
  if (!client || client->type_id() != kClientTypeID) return nullptr;
  std::vector<cf::CFTypeRef> services;
  // A client that does not match gets an empty array, not null.
  if (static_cast<const Client*>(client)->matches_temperature) {
    const size_t n = smc_state::read().sensors.size();
    for (size_t i = 0; i < n; ++i) services.push_back(new Service(i));
  }
  auto array = cf::make_array(services);
  // The array holds its own reference to each service, so the references from creation are dropped
  // here.
  for (auto s : services) cf::CFRelease(s);
  return array;
}

cf::CFTypeRef service_copy_property(IOHIDServiceClientRef service, cf::CFStringRef key) {
  const Service* s = as_service(service);
  // Only the "Product" key is known, and a sensor with an empty name has no product.
  if (!s || cf::string_bytes(key) != "Product") return nullptr;
  const auto state = smc_state::read();
  if (s->index >= state.sensors.size() || state.sensors[s->index].name.empty()) return nullptr;
  return cf::CFStringCreateWithCString(cf::kCFAllocatorDefault, state.sensors[s->index].name.c_str(),
                                       cf::kCFStringEncodingUTF8);
}

IOHIDEventRef service_copy_event(IOHIDServiceClientRef service, IOHIDEventType type, int32_t, int64_t) {
  const Service* s = as_service(service);
  // The last two arguments are ignored; only temperature events are made.
  if (!s || type != kIOHIDEventTypeTemperature) return nullptr;
  const auto state = smc_state::read();
  if (s->index >= state.sensors.size()) return nullptr;
  g_events.fetch_add(1);
  return new Event(type, state.sensors[s->index].celsius);
}

double event_get_float_value(IOHIDEventRef event, IOHIDEventField field) {
  if (!event || event->type_id() != kEventTypeID) return 0;
  const auto* e = static_cast<const Event*>(event);
  // Any other field, or an event of another type, reads as 0 rather than failing.
  return field == kIOHIDEventFieldTemperatureLevel && e->type == kIOHIDEventTypeTemperature ? e->celsius : 0;
}

}  // namespace

void* lookup(const char* symbol) {
  if (!symbol) return nullptr;
  {
    Stub& s = stub();
    std::lock_guard<std::mutex> g(s.mu);
    // Checked before the names, so a hidden symbol reports missing even though its function
    // exists.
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

// Hiding lasts for the process; nothing here removes a name.
void hide(const std::string& symbol) {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.hidden.insert(symbol);
}

long events_copied() { return g_events.load(); }

}  // namespace platform::hid_sensors
