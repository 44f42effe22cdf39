// The stand-in's side of dispatch.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dispatch.h"

namespace platform::dispatch {

// The labels of the latest 1000 queues created, oldest first.
std::vector<std::string> created();
// While set, dispatch_queue_create returns null.
void set_refuse(bool refuse);

}  // namespace platform::dispatch
