// IOKit's I/O registry and the AV services of the display ports, with the
// DDC/CI monitors behind them (the simulated Mac).
//
// The registry holds, for every display port, its framebuffer (an entry that
// conforms to "IOMobileFramebuffer"; the framebuffer's path is the display's
// "IODisplayLocation") and, after it in iteration order, a
// "DCPAVServiceProxy" entry whose "Location" property is "External" or
// "Embedded". An AV service made from an external proxy is an I2C channel to
// the monitor on that port.
//
// Each monitor is an I2C device at chip address 0x37 that speaks DDC/CI:
// it checks the chip address, the sub-address 0x51, the length byte, the
// checksum and the opcode of every request, keeps a VCP table (value,
// maximum, supported flag per code), and answers a get request with a
// reply packet that is ready only `reply_delay_ms` after the request.
// Behaviours for tests and for the machine file: "answers" (normal),
// "silent" (accepts writes, never replies), "wrong_opcode", "short" (replies
// with 4 bytes only), "io_error" (every transfer fails with `io_error`).
// After a colour-preset change (VCP 0x14) the monitor is busy for `busy_ms`
// and ignores everything.
//
// The registry follows the display server: every display with a registry
// location has a framebuffer there (a "display0"-style entry under its
// port) and, unless the "ddc" section says otherwise, a proxy that is
// "Embedded" for the built-in display and "External" for any other.
//
// machine.json section "ddc", per port by location (defaults: the built-in
// panel, the external 4K monitor that answers, the external 1080p monitor
// that is silent):
//   {"ports": [{"location": "IOService:/sim/dcpext@1/dp0/display0",
//               "proxy": "External",          // or "Embedded", or null (no proxy)
//               "service": true,              // false: creating the AV service fails
//               "monitor": {"behaviour": "answers", "reply_delay_ms": 40,
//                           "busy_ms": 600, "io_error": 0,
//                           "vcp": {"0x10": {"value": 50, "max": 100,
//                                            "supported": true}, ...}}}]}
// A port with no monitor acknowledges nothing (kIOReturnNoDevice). An entry
// or field of the wrong type or out of range loses only itself: a port
// that is no object or has no text "location" is passed over, as is a VCP
// entry that is no object or whose key is no one-byte code; any other field
// reads as absent ("io_error" takes an IOReturn signed or as its unsigned
// 32 bits).
//
// A monitor keeps the values it was set to, whichever program set them and
// however it ended: they are the machine's, in monitor-state.json under the
// root (a platform::StateFile), {"monitors": {location: {"0x10": 80, ...}}},
// over the values machine.json gives; every process on the Mac sees them.
// A set request whose value cannot be kept there is not taken (the write
// answers kIOReturnError).
//
// Every I2C transfer is logged with its time (platform::clock) and bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/mac/core_foundation.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/iokit_types.h"

namespace platform::iokit_av {

using namespace platform::iokit;

constexpr uint32_t kIORegistryIterateRecursively = 1;
constexpr const char* kIOServicePlane = "IOService";

// ---- registry ----

io_registry_entry_t IORegistryEntryCopyFromPath(mach_port_t main_port, CFStringRef path);
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* id);
io_registry_entry_t IORegistryGetRootEntry(mach_port_t main_port);
kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, uint32_t options,
                                            io_iterator_t* iterator);
// The next entry (a new object the caller releases), or 0 when exhausted.
io_object_t IOIteratorNext(io_iterator_t iterator);
bool IOObjectConformsTo(io_object_t object, const char* class_name);
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
// A property's value, owned (texts as CFString, numbers as CFNumber); null
// when the entry has no such key.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);
kern_return_t IOObjectRelease(io_object_t object);

// ---- AV services (I2C), found by name at run time ----
//
//   IOAVServiceCreateWithService(allocator, service) -> an owned service
//       (CFRelease it) for an external AV service proxy; null for any other
//       entry or when the port's "service" is false
//   IOAVServiceReadI2C(service, chip, offset, buffer, length) -> IOReturn
//   IOAVServiceWriteI2C(service, chip, offset, buffer, length) -> IOReturn

using IOAVServiceRef = CFTypeRef;

inline constexpr const char* kImage = "/System/Library/Frameworks/IOKit.framework/IOKit";

}  // namespace platform::iokit_av
