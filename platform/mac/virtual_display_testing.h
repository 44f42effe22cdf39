// The stand-in's side of virtual_display.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/virtual_display.h"

namespace platform::virtual_display {

// What a display was created from, in the order of creation (the latest
// 1000).
struct Created {
  std::string name;
  std::string queue_label;
  uint32_t max_pixels_wide = 0, max_pixels_high = 0;
  CGSize size_mm;
  uint32_t vendor = 0, product = 0, serial = 0;
  bool hidpi = false;
  struct Mode {
    uint32_t width, height;
    double hz;
  };
  std::vector<Mode> modes;  // as the last applySettings: gave them
  CGDirectDisplayID id = 0;
};
std::vector<Created> created();

void set_init_nil(bool nil);
void set_apply_fails(bool fails);
void set_zero_id(bool zero);
void set_ignore_hidpi(bool ignore);
// Clears the record and the switches.
void reset();

std::vector<dl::Export> exports();

}  // namespace platform::virtual_display
