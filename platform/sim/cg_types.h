// The value types Core Graphics and the simulated display server share:
// display and window numbers, error codes, configuration handles and
// geometry. They sit here, under platform/mac/core_graphics.h, because the
// display server speaks them too and the simulation includes nothing above it.
#pragma once

#include <cstdint>

using CGDirectDisplayID = uint32_t;
using CGError = int32_t;
using CGWindowID = uint32_t;
using CGWindowListOption = uint32_t;
using CGDisplayConfigRef = struct CGDisplayConfigOpaque*;
using CGDisplayModeRef = const struct CGDisplayModeOpaque*;

enum : CGError {
  kCGErrorSuccess = 0,
  kCGErrorFailure = 1000,
  kCGErrorIllegalArgument = 1001,
  kCGErrorInvalidConnection = 1002,
  kCGErrorCannotComplete = 1004,
  kCGErrorNotImplemented = 1006,
  kCGErrorRangeCheck = 1007,
  kCGErrorInvalidOperation = 1010,
  kCGErrorNoneAvailable = 1011,
};

enum CGConfigureOption : uint32_t {
  kCGConfigureForAppOnly = 0,
  kCGConfigureForSession = 1,
  kCGConfigurePermanently = 2,
};

struct CGPoint {
  double x = 0, y = 0;
};
struct CGSize {
  double width = 0, height = 0;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};
