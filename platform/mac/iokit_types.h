// The I/O Kit's common types and return codes, shared by the stand-ins of
// its services (iokit_av.h, iokit_smc.h, iokit_stats.h): each of those
// namespaces takes them in, so io::kIOReturnSuccess reads as on the Mac
// whichever service `io` names.
#pragma once

#include <cstdint>

#include "platform/mac/mach.h"

namespace platform::iokit {

using namespace platform::mach;

using IOReturn = kern_return_t;
using IOOptionBits = uint32_t;
// A registry object (entry, service, connection or iterator); 0 means none.
using io_object_t = uint32_t;
using io_registry_entry_t = io_object_t;
using io_service_t = io_object_t;
using io_connect_t = io_object_t;
using io_iterator_t = io_object_t;
using io_name_t = char[128];

inline constexpr mach_port_t kIOMainPortDefault = 0;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xe00002bc);
inline constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xe00002c0);
inline constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xe00002c1);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xe00002c2);
inline constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xe00002cd);
inline constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xe00002e2);
inline constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xe00002f0);

}  // namespace platform::iokit
