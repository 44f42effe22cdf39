// The stand-in's side of display_enable.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn_testing.h"
#include "platform/mac/display_enable.h"

namespace platform::display_enable {

inline bool is_enabled(const display_server::Display& d) {
  auto it = d.extra.find("enabled");
  return it == d.extra.end() || !it->is_boolean() || it->get<bool>();
}

std::vector<dl::Export> exports();

}  // namespace platform::display_enable
