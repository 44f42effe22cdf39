// CoreGraphics: the online displays, their identity, bounds and flags,
// their public mode lists, display configuration transactions and the
// window list.
//
// Behind these calls sits the simulated display server
// (platform/sim/display_server.h), which logs every call and can be told to
// fail any of them.
//
// Configuration transactions: CGBeginDisplayConfiguration opens one; changes
// made with it are staged and take effect only when
// CGCompleteDisplayConfiguration succeeds; CGCancelDisplayConfiguration
// drops them. Either call ends the transaction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mac/core_foundation.h"
#include "platform/sim/cg_types.h"

// I/O flags of a display mode.
inline constexpr uint32_t kDisplayModeValidFlag = 0x1;
inline constexpr uint32_t kDisplayModeSafeFlag = 0x2;
inline constexpr uint32_t kDisplayModeDefaultFlag = 0x4;

// Identity answers for a display number the system does not know.
inline constexpr uint32_t kDisplayVendorIDUnknown = 0x756e6b6e;  // 'unkn'
inline constexpr uint32_t kDisplayProductIDGeneric = 0x717;

// ---- displays ----

// Fills up to `max` display numbers (none when `displays` is null) and the
// count of online displays.
CGError CGGetOnlineDisplayList(uint32_t max, CGDirectDisplayID* displays, uint32_t* count);
CGDirectDisplayID CGMainDisplayID();
// Global points; a zero rectangle for an unknown display.
CGRect CGDisplayBounds(CGDirectDisplayID display);
// The display this one mirrors; 0 when none.
CGDirectDisplayID CGDisplayMirrorsDisplay(CGDirectDisplayID display);
// Millimetres.
CGSize CGDisplayScreenSize(CGDirectDisplayID display);
uint32_t CGDisplayVendorNumber(CGDirectDisplayID display);
uint32_t CGDisplayModelNumber(CGDirectDisplayID display);
uint32_t CGDisplaySerialNumber(CGDirectDisplayID display);
Boolean CGDisplayIsBuiltin(CGDirectDisplayID display);
Boolean CGDisplayIsMain(CGDirectDisplayID display);

// ---- public modes ----

// The display's public modes (an array of CGDisplayModeRef, owned); null for
// an unknown display.
CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFDictionaryRef options);
size_t CGDisplayModeGetWidth(CGDisplayModeRef mode);
size_t CGDisplayModeGetHeight(CGDisplayModeRef mode);
size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode);
size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode);
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode);
uint32_t CGDisplayModeGetIOFlags(CGDisplayModeRef mode);

// ---- configuration transactions ----

CGError CGBeginDisplayConfiguration(CGDisplayConfigRef* config);
CGError CGCompleteDisplayConfiguration(CGDisplayConfigRef config, CGConfigureOption option);
CGError CGCancelDisplayConfiguration(CGDisplayConfigRef config);

inline constexpr CGDirectDisplayID kCGNullDirectDisplay = 0;
// Makes `display` mirror `master` (kCGNullDirectDisplay: mirror nothing),
// staged in the transaction. kCGErrorIllegalArgument for an unknown display
// or master, or a display asked to mirror itself.
CGError CGConfigureDisplayMirrorOfDisplay(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          CGDirectDisplayID master);

// ---- window list ----

inline constexpr CGWindowListOption kCGWindowListOptionOnScreenOnly = 1;
inline constexpr CGWindowListOption kCGWindowListExcludeDesktopElements = 16;
inline constexpr CGWindowID kCGNullWindowID = 0;

// Keys of a window's dictionary; "kCGWindowBounds" holds a dictionary with
// "X", "Y", "Width" and "Height".
extern const CFStringRef kCGWindowLayer;
extern const CFStringRef kCGWindowOwnerPID;
extern const CFStringRef kCGWindowAlpha;
extern const CFStringRef kCGWindowBounds;
extern const CFStringRef kCGWindowOwnerName;

// The windows front to back (an array of dictionaries, owned); null when the
// list cannot be read.
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative_to);
