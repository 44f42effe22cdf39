// The stand-in's side of disk.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/disk.h"

namespace platform::disk {

std::vector<std::string> log();
void clear_log();
void fail_next(const std::string& kind, int err);

}  // namespace platform::disk
