// The HID event system's temperature sensors on the simulated Mac.
//
// The program finds these private functions at run time by name (lookup()
// stands for dlsym on the default handle) and calls them through the
// pointers it got:
//
//   IOHIDEventSystemClientCreate(allocator)            a client (+1)
//   IOHIDEventSystemClientSetMatching(client, dict)    which services it sees
//   IOHIDEventSystemClientCopyServices(client)         array of services (+1)
//   IOHIDServiceClientCopyProperty(service, key)       "Product": the name (+1)
//   IOHIDServiceClientCopyEvent(service, type, 0, 0)   type 15: a temperature event (+1)
//   IOHIDEventGetFloatValue(event, field)              field 0xF0000: °C
//
// The services are the sensors of the thermal machine (smc_state.h), in its
// order, and only a client matching {"PrimaryUsagePage": 0xFF00,
// "PrimaryUsage": 5} sees them. Each event reads the sensor's temperature
// at that moment. A sensor with an empty name has no "Product" property.
//
// Failure switch: hide(name) makes lookup() miss that function.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mac/core_foundation.h"

namespace platform::hid_sensors {

using IOHIDEventSystemClientRef = CFTypeRef;
using IOHIDServiceClientRef = CFTypeRef;
using IOHIDEventRef = CFTypeRef;
using IOHIDEventType = int64_t;
using IOHIDEventField = int32_t;

inline constexpr IOHIDEventType kIOHIDEventTypeTemperature = 15;
inline constexpr IOHIDEventField kIOHIDEventFieldTemperatureLevel = 0xF0000;

using ClientCreateFn = IOHIDEventSystemClientRef (*)(CFAllocatorRef);
using SetMatchingFn = int (*)(IOHIDEventSystemClientRef, CFDictionaryRef);
using CopyServicesFn = CFArrayRef (*)(IOHIDEventSystemClientRef);
using CopyPropertyFn = CFTypeRef (*)(IOHIDServiceClientRef, CFStringRef);
using CopyEventFn = IOHIDEventRef (*)(IOHIDServiceClientRef, IOHIDEventType, int32_t, int64_t);
using GetFloatValueFn = double (*)(IOHIDEventRef, IOHIDEventField);

// The function named `symbol`, or null.
void* lookup(const char* symbol);

}  // namespace platform::hid_sensors
