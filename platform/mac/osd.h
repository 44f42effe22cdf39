// The system's on-screen display (the private OSD framework): the class
// OSDManager, found by name (platform/mac/objc.h) once the framework is opened.
//
//   [OSDManager sharedManager] -> the manager, or nil
//   [manager showImage:onDisplayID:priority:msecUntilFade:filledChiclets:
//            totalChiclets:locked:]
//
// The class object is an OSDManagerClass: cast what get_class("OSDManager")
// returns to it. The stand-in records each request; a test can make the
// shared manager nil.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/mac/dlfcn.h"

namespace platform::osd {

inline constexpr const char* kImage = "/System/Library/PrivateFrameworks/OSD.framework/OSD";

class OSDManager {
 public:
  void showImage(int64_t image, uint32_t onDisplayID, uint32_t priority, uint32_t msecUntilFade,
                 uint32_t filledChiclets, uint32_t totalChiclets, bool locked);
};

struct OSDManagerClass {
  OSDManager* (*sharedManager)();
};

}  // namespace platform::osd
