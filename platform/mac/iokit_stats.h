// Battery and GPU statistics in the simulated Mac's I/O registry.
//
// Two services can be matched by class:
//   "AppleSmartBattery"  its properties are the "battery" section of
//                        machine.json ("properties"), present when "service"
//                        is true (default: a laptop battery on its adapter)
//   "IOAccelerator"      "PerformanceStatistics" = {"Device Utilization %":
//                        the GPU load of the thermal machine, …}, present when
//                        the "gpu" section's "service" is true
// Properties are read with IORegistryEntryCreateCFProperty as CoreFoundation
// objects (JSON integers become 64-bit numbers, other numbers doubles).
// Every service handed out is counted until released (open_services()).
#pragma once

#include <cstdint>

#include "platform/mac/core_foundation.h"
#include "platform/mac/iokit_types.h"

namespace platform::iokit_stats {

using namespace platform::iokit;

// {"IOProviderClass": name} (+1).
CFMutableDictionaryRef IOServiceMatching(const char* name);
// Consumes one reference to `matching`; 0 when nothing matches. The service
// is released with IOObjectRelease.
io_service_t IOServiceGetMatchingService(mach_port_t main_port, CFDictionaryRef matching);
// The property `key` of `entry` (+1), null when absent.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                              CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IOObjectRelease(io_object_t object);

}  // namespace platform::iokit_stats
