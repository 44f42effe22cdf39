// The stand-in's side of iokit_smc.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/iokit_smc.h"

namespace platform::iokit_smc {

struct Call {
  uint32_t selector = 0;
  std::array<uint8_t, 80> input{};
  std::array<uint8_t, 80> output{};
  kern_return_t result = 0;
  clock::Instant at{};
};
// The calls of this process, oldest first (the latest 1000).
std::vector<Call> calls();
void clear_calls();

}  // namespace platform::iokit_smc
