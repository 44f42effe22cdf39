// The AppleSMC kernel user client of the simulated Mac.
//
// The program finds the "AppleSMC" service, opens a connection to it and
// exchanges 80-byte key records with selector 2 of IOConnectCallStructMethod.
// The stand-in decodes each record as the SMC would (key, command, data
// size, data type, value bytes at their offsets, integers little-endian),
// answers from the simulated thermal machine (smc_state.h) and writes the
// answer record:
//
//   command 9 (key info)  data size at 28, data type at 32, attributes at 36
//   command 5 (read)      the value at 48; the data size asked must be the key's
//   command 6 (write)     size and type must be the key's; the key writable;
//                         the value sensible (mode 0 or 1, a finite target ≥ 0)
//
// The result byte at 40 is 0 on success or the SMC's refusal code (below).
// A write the machine cannot keep (its state file cannot be locked or
// written) fails with kIOReturnError.
// The keys: "FNum" (ui8), per fan i "F{i}Ac", "F{i}Mn", "F{i}Mx", "F{i}Tg"
// (the machine's fan type, "flt " or "fpe2"), the mode key "F{i}md" or
// "F{i}Md" (ui8, 0 system / 1 forced; one spelling per machine), "PSTR"
// (flt, system watts), "TC0P", "TG0P", "TB0T" (sp78, hottest CPU, GPU and
// battery readings), "#KEY" (ui32, the number of keys) and the machine's
// extra keys. Writable: targets, modes and extra keys marked so.
//
// Every call is logged (input and output records, return code, time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/clock.h"
#include "platform/mac/core_foundation.h"
#include "platform/mac/iokit_types.h"

namespace platform::iokit_smc {

using namespace platform::iokit;

// The SMC's refusal codes (result byte).
inline constexpr uint8_t kSMCBadCommand = 0x82;
inline constexpr uint8_t kSMCKeyNotFound = 0x84;
inline constexpr uint8_t kSMCKeyNotWritable = 0x86;
inline constexpr uint8_t kSMCKeySizeMismatch = 0x87;
inline constexpr uint8_t kSMCBadArgument = 0x89;

// {"IOProviderClass": name} (+1).
CFMutableDictionaryRef IOServiceMatching(const char* name);
// Consumes one reference to `matching`; 0 when nothing matches.
io_service_t IOServiceGetMatchingService(mach_port_t main_port, CFDictionaryRef matching);
kern_return_t IOServiceOpen(io_service_t service, mach_port_t owning_task, uint32_t type, io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IOObjectRelease(io_object_t object);
kern_return_t IOConnectCallStructMethod(io_connect_t connect, uint32_t selector, const void* input,
                                        size_t input_size, void* output, size_t* output_size);

}  // namespace platform::iokit_smc
