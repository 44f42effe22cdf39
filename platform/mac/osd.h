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

// ---- stand-in side ----

struct Request {
  int64_t image;
  uint32_t display, priority, msec_until_fade, filled, total;
  bool locked;
  bool operator==(const Request&) const = default;
};
std::vector<Request> requests();
void set_shared_manager_nil(bool nil);

std::vector<dl::Export> exports();

// Shows the system's indicator on the simulated screen: section "osd"
// (platform/mac/on_screen.h calls it).
void plug_into_screen();

}  // namespace platform::osd
