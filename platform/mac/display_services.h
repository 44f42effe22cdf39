// The built-in display's brightness (the private DisplayServices framework),
// found by name at run time once the framework is opened:
//
//   DisplayServicesGetBrightness(display u32, out brightness f32 0..1) -> 0
//
// Only a built-in display has one; any other display answers a non-zero
// code and leaves the output alone. The level is the display's
// "brightness" key in the displays section (default 0.75); tests and the
// simulated screen's brightness keys change it with set_brightness.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/mac/dlfcn.h"

namespace platform::display_services {

inline constexpr const char* kImage = "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices";
inline constexpr int32_t kNoBrightness = 1;  // not a built-in display

}  // namespace platform::display_services
