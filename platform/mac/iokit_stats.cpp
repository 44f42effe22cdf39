/*
 * Answers the program's battery and GPU registry lookups from the machine's sections and the
 * thermal machine's GPU load. Matching turns the dictionary back into its class name and hands out
 * one of two fixed service numbers. Each service handed out is counted in g_open until
 * IOObjectRelease takes it back. Property reads switch on that number, re-reading the battery
 * section or the current GPU load on every call.
 */
#include "platform/mac/iokit_stats.h"

#include <atomic>

#include "platform/mac/iokit_matching.h"
#include "platform/mac/iokit_stats_testing.h"
#include "platform/sim/sim.h"
#include "platform/sim/smc_state.h"

namespace platform::iokit_stats {
namespace {

using Json = nlohmann::ordered_json;

// Fixed handles, so later calls recognise a service only by comparing numbers.
constexpr io_service_t kBatteryService = 0x4a07;
constexpr io_service_t kGpuService = 0x4b07;

// Services handed out minus those released; atomic so concurrent lookups and releases keep an
// exact count.
std::atomic<long> g_open{0};


// The machine's battery section, with a charging laptop battery on its adapter passed as the
// default.
Json battery_section() {
  return machine_section(
      "battery", {{"service", true},
                  {"properties",
                   {{"BatteryInstalled", true},
                    {"CurrentCapacity", 86},
                    {"AppleRawMaxCapacity", 4512},
                    {"DesignCapacity", 4790},
                    {"CycleCount", 143},
                    {"Temperature", 3021},
                    {"IsCharging", true},
                    {"ExternalConnected", true},
                    {"TimeRemaining", 94},
                    {"AdapterDetails", {{"Watts", 67}}},
                    {"Voltage", 12842},
                    {"InstantAmperage", 1380}}}});
}

bool gpu_present() { return machine_section("gpu", smc_state::default_gpu()).value("service", false); }

}  // namespace

CFMutableDictionaryRef IOServiceMatching(const char* name) { return iokit_matching::make(name); }

io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
  const std::string wanted = iokit_matching::take_class(matching);
  io_service_t found = 0;
  // An unknown class or a service switched off leaves found at 0, so nothing is counted.
  if (wanted == "AppleSmartBattery" && battery_section().value("service", false)) found = kBatteryService;
  if (wanted == "IOAccelerator" && gpu_present()) found = kGpuService;
  if (found) g_open.fetch_add(1);
  return found;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef,
                                              IOOptionBits) {
  const std::string name = cf::text(key);
  if (entry == kBatteryService) {
    const Json props = battery_section().value("properties", Json::object());
    auto it = props.find(name);
    return it == props.end() ? nullptr : cf::from_json(*it);
  }
  if (entry == kGpuService && name == "PerformanceStatistics") {
    double load = 0;
    // The load is copied out under smc_state::look and used after it returns.
    smc_state::look([&](const smc_state::State& st) { load = st.gpu_load; });
    // Rounds half up by adding 0.5 before truncating: a load of 42.6 gives 43 device and 38
    // renderer (42.6 × 0.9 = 38.34, plus 0.5 is 38.84).
    return cf::from_json({{"Device Utilization %", static_cast<int64_t>(load + 0.5)},
                          {"Renderer Utilization %", static_cast<int64_t>(load * 0.9 + 0.5)},
                          {"In use system memory", 402653184}});
  }
  return nullptr;
}

kern_return_t IOObjectRelease(io_object_t object) {
  // Anything else, including 0, is refused without touching the count.
  if (object != kBatteryService && object != kGpuService) return KERN_INVALID_ARGUMENT;
  g_open.fetch_sub(1);
  return KERN_SUCCESS;
}

long open_services() { return g_open.load(); }

}  // namespace platform::iokit_stats
