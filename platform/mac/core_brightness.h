// The system's Night Shift (the private CoreBrightness framework): the class
// CBBlueLightClient, found by name (platform/mac/objc.h) once the framework is
// opened.
//
//   [CBBlueLightClient new]                -> a client (release it), or nil
//   [client getBlueLightStatus:&block]     fills a 33-byte status block
//   [client getStrength:&f]                fills one float, 0-1
//   [client setSchedule:&schedule]         four int32: start hour, start
//                                          minute, end hour, end minute
//   [client setMode:m]                     0 manual, 1 sunset, 2 custom
//   [client setStrength:s commit:YES]
//   [client setEnabled:on]
//
// Status block (the bytes a caller reads; the others are the system's own):
//   1 enabled, 2 sunset schedule permitted (one byte each), 4 mode,
//   8 start hour, 12 start minute, 16 end hour, 20 end minute (int32 each),
//   32 available (one byte).
//
// The class object is a CBBlueLightClientClass: cast what
// get_class("CBBlueLightClient") returns to it.
//
// The settings belong to the simulated Mac: section "night_shift" of
// machine.json, read on every status and written by every setter, so they
// outlive the program as the system's own settings do. The stand-in logs
// every message a client gets; a test can make "new" answer nil or the
// status call answer NO, and hide the class or the framework (dlfcn.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mac/dlfcn.h"

namespace platform::core_brightness {

inline constexpr const char* kImage = "/System/Library/PrivateFrameworks/CoreBrightness.framework/CoreBrightness";

inline constexpr size_t kStatusSize = 33;

class CBBlueLightClient {
 public:
  bool getBlueLightStatus(void* status);
  bool getStrength(float* strength);
  bool setSchedule(const void* schedule);
  bool setMode(int mode);
  bool setStrength(float strength, bool commit);
  bool setEnabled(bool enabled);
  void release();
};

struct CBBlueLightClientClass {
  CBBlueLightClient* (*new_)();  // the class method "new"
};

}  // namespace platform::core_brightness
