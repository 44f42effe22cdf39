// I/O Kit power management: power assertions, which keep the machine or its
// display from sleeping through idleness while they are held.
//
//   IOPMAssertionCreateWithName(type, level, name, &id)  -> kIOReturnSuccess
//   IOPMAssertionRelease(id)                             -> kIOReturnSuccess
//
// The types the simulated Mac knows are the two idle-sleep ones below;
// another type, a null name or a null id pointer is kIOReturnBadArgument, as
// is releasing an id that is not held. Ids start at 0x1001 and are never
// reused within a process. A create or release the machine cannot keep in
// machine.json fails with kIOReturnError and changes nothing.
//
// What the program holds is logged and listed here (held()), and mirrored in
// the "power" section of machine.json with the holder's process id, so that a
// test can see what a running program holds and that it let go on exit
// (system_assertions() lists those of live processes only, as the system
// drops a process's assertions when it ends).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mac/core_foundation.h"
#include "platform/mac/iokit_types.h"

#define kIOPMAssertionTypePreventUserIdleDisplaySleep CFSTR("PreventUserIdleDisplaySleep")
#define kIOPMAssertionTypePreventUserIdleSystemSleep CFSTR("PreventUserIdleSystemSleep")

namespace platform::iokit_pm {

using namespace platform::iokit;

using IOPMAssertionID = uint32_t;
using IOPMAssertionLevel = uint32_t;

inline constexpr IOPMAssertionID kIOPMNullAssertionID = 0;
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOff = 0;
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOn = 255;

IOReturn IOPMAssertionCreateWithName(CFStringRef type, IOPMAssertionLevel level, CFStringRef name,
                                     IOPMAssertionID* id);
IOReturn IOPMAssertionRelease(IOPMAssertionID id);

}  // namespace platform::iokit_pm
