// The stand-in's side of iokit_pm.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/iokit_pm.h"

namespace platform::iokit_pm {

struct Assertion {
  IOPMAssertionID id = 0;
  std::string type;
  IOPMAssertionLevel level = 0;
  std::string name;
  int pid = 0;
};

// The assertions this process holds, oldest first.
std::vector<Assertion> held();
// The assertions every live process holds, as the machine sees them.
std::vector<Assertion> system_assertions();

// Every call so far, oldest first, e.g.
//   "IOPMAssertionCreateWithName(PreventUserIdleDisplaySleep, 255, Tessaron: keep awake) = 0x1001"
//   "IOPMAssertionRelease(0x1001)"
// and a refused call with its code: "IOPMAssertionRelease(0x1001) -> 0xe00002c2".
std::vector<std::string> calls();
void clear_calls();

// Failure switch: the next `times` calls of `call` ("IOPMAssertionCreateWithName"
// or "IOPMAssertionRelease") answer `code` and change nothing (times < 0:
// every call).
void fail(const std::string& call, IOReturn code, int times = 1);
void clear_failures();

}  // namespace platform::iokit_pm
