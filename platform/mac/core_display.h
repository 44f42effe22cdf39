// CoreDisplay's private information dictionary of a display, found by name
// at run time (platform/mac/dlfcn.h) once the framework is opened:
//
//   CoreDisplay_DisplayCreateInfoDictionary(display u32) -> CFDictionaryRef
//
// An owned dictionary (release it), or null for an unknown display or a
// scripted failure. Keys: "DisplayProductName" (a dictionary of locale to
// name, present when the display has names), "IODisplayLocation" (text,
// when known), "DisplayVendorID", "DisplayProductID", "DisplaySerialNumber".
#pragma once

#include <vector>

#include "platform/mac/dlfcn.h"

namespace platform::core_display {

inline constexpr const char* kImage = "/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay";

}  // namespace platform::core_display
