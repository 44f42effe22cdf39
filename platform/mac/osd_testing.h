// The stand-in's side of osd.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/osd.h"

namespace platform::osd {

struct Request {
  int64_t image;
  uint32_t display, priority, msec_until_fade, filled, total;
  bool locked;
  bool operator==(const Request&) const = default;
};
// The latest 4096, oldest first.
std::vector<Request> requests();
void set_shared_manager_nil(bool nil);

std::vector<dl::Export> exports();

// Shows the system's indicator on the simulated screen: section "osd"
// (platform/mac/on_screen.h calls it).
void plug_into_screen();

}  // namespace platform::osd
