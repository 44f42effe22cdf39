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

// The name the screen uses for a key ("brightness_up", ...); none for another name.
std::optional<uint16_t> key_code(const std::string& name);

// What became of one posted event.
struct Delivery {
  uint16_t key = 0;
  bool down = false;
  CGEventFlags flags = 0;
  CGPoint at;
  bool removed = false;  // a tap took it; otherwise the system got it
};

// Posts a media-key event (subtype 8, data1 = key << 16 | state << 8 with
// state 0x0A down, 0x0B up). Returns at once; the taps see it on their
// threads.
void press(uint16_t key, bool down, CGEventFlags flags, CGPoint at);
// Posts any data1 (for keys the program must leave alone).
void post_raw(int16_t subtype, int64_t data1, CGEventFlags flags, CGPoint at);
// The latest 1000, oldest first.
std::vector<Delivery> deliveries();

// The system disables every enabled tap (by timeout, or by user input).
void disable_all(bool by_timeout);
// The system takes every tap away (the permission was revoked).
void invalidate_all();

// Taps alive (not yet released) and enabled ones.
int live_taps();
int enabled_taps();
// Makes the next `times` calls of "CGEventTapCreate" or
// "CFMachPortCreateRunLoopSource" return null.
void fail(const std::string& call, int times = 1);
std::vector<std::string> calls();

// Lets the person at the simulated screen press media keys: action
// "media_key" (platform/mac/on_screen.h calls it).
void plug_into_screen();

}  // namespace platform::event_tap
