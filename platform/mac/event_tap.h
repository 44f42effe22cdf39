// Event taps (CoreGraphics), the Mach port and run-loop source that carry
// them (CoreFoundation), and the system-defined events of the keyboard's
// media keys.
//
// A tap is created for the session with an event mask and a callback. It
// gets events only once its port's run-loop source has been added to a run
// loop that runs (CFRunLoopRun on the tap's thread) and it is enabled. The
// callback answers the event to pass it on, or null to remove it. The
// system disables a tap whose callback was too slow (or on user input) and
// then calls the callback once with kCGEventTapDisabledByTimeout (or
// ...ByUserInput); the tap gets nothing more until it is enabled again.
// When the process loses the Accessibility permission the system
// invalidates its taps; a run loop left without a valid source returns.
//
// The port, the source and the events are CoreFoundation objects: a Create
// call hands out an owned reference (CFRelease), CFMachPortInvalidate takes
// a port out of service.
//
// Stand-in side: press() posts one media-key event as the keyboard would;
// the event goes to the enabled taps (on their run loop's thread) and then,
// unless one removed it, to the system (platform/mac/system_keys.h). Every
// delivery is logged with what became of it; fail() makes the next creation
// calls return null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/core_foundation.h"
#include "platform/mac/core_graphics.h"

using CGEventRef = struct CGEventOpaque*;
using CGEventTapProxy = struct CGEventTapProxyOpaque*;
using CFMachPortRef = struct CFMachPortOpaque*;
using CFRunLoopSourceRef = struct CFRunLoopSourceOpaque*;
using CFRunLoopRef = struct CFRunLoopOpaque*;
using CGEventType = uint32_t;
using CGEventMask = uint64_t;
using CGEventFlags = uint64_t;
using CGEventTapLocation = uint32_t;
using CGEventTapPlacement = uint32_t;
using CGEventTapOptions = uint32_t;
using CGEventTapCallBack = CGEventRef (*)(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* user_info);

inline constexpr CGEventTapLocation kCGSessionEventTap = 1;
inline constexpr CGEventTapPlacement kCGHeadInsertEventTap = 0;
inline constexpr CGEventTapOptions kCGEventTapOptionDefault = 0;
inline constexpr CGEventType kCGEventSystemDefined = 14;
inline constexpr CGEventType kCGEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr CGEventType kCGEventTapDisabledByUserInput = 0xFFFFFFFF;
inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x20000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x80000;

// Null without the Accessibility permission, or when the system refuses.
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask events_of_interest, CGEventTapCallBack callback, void* user_info);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
bool CGEventTapIsEnabled(CFMachPortRef tap);
CGPoint CGEventGetLocation(CGEventRef event);
CGEventFlags CGEventGetFlags(CGEventRef event);
CGEventType CGEventGetType(CGEventRef event);

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port, CFIndex order);
void CFMachPortInvalidate(CFMachPortRef port);
bool CFMachPortIsValid(CFMachPortRef port);

extern const CFStringRef kCFRunLoopCommonModes;
// The calling thread's run loop (made on first use; borrowed).
CFRunLoopRef CFRunLoopGetCurrent();
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
// Runs the current thread's run loop until it has no valid source left or
// CFRunLoopStop is called; returns at once when it has none.
void CFRunLoopRun();
void CFRunLoopStop(CFRunLoopRef loop);

// The AppKit view of a system-defined event (NSEvent eventWithCGEvent:):
// none for another kind of event.
struct NSEventSystemDefined {
  int16_t subtype = 0;
  int64_t data1 = 0;
};
std::optional<NSEventSystemDefined> NSEventFromCGEvent(CGEventRef event);

namespace platform::event_tap {

// The media keys' codes in data1 (bits 16-31).
enum Key : uint16_t { kVolumeUp = 0, kVolumeDown = 1, kBrightnessUp = 2, kBrightnessDown = 3, kMute = 7 };

}  // namespace platform::event_tap
