// Mach basics shared by the simulated Mac's kernel services: the integer
// types of the Mach calls, their common return codes and the two ports a
// task always has.
#pragma once

#include <cstdint>

namespace platform::mach {

using kern_return_t = int32_t;
using natural_t = uint32_t;
using integer_t = int32_t;
using mach_port_t = uint32_t;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ADDRESS = 1;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;

// This task's own port and the host port (fixed names in the simulation).
inline mach_port_t mach_task_self() { return 0x0103; }
inline mach_port_t mach_host_self() { return 0x0803; }

}  // namespace platform::mach
