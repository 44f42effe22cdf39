// The window server's private display functions, found by name at run time
// (platform/mac/dlfcn.h): the full mode list with HiDPI modes, the description
// of one mode, switching by mode number inside a configuration transaction,
// and the current mode number.
//
//   CGSGetNumberOfDisplayModes(display u32, out count i32) -> CGError
//   CGSGetDisplayModeDescriptionOfLength(display u32, index i32, out buffer,
//                                        length i32) -> CGError
//   CGSConfigureDisplayMode(config, display u32, mode i32) -> CGError
//   CGSGetCurrentDisplayMode(display u32, out mode i32) -> CGError
//
// On failure (an unknown display, a mode number out of range, a scripted
// failure) the out values are left as they were. A mode switch is staged in
// the transaction and takes effect on its complete.
//
// The mode description record, little-endian, kModeDescriptionLength bytes:
//   offset 0 u32 mode number, 8 u32 width (points), 12 u32 height (points),
//   16 u32 depth, 190 u16 refresh rate (whole Hz), 208 f32 backing scale;
//   every other byte is zero. A shorter buffer gets the record's first bytes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/mac/dlfcn.h"
#include "platform/sim/display_server.h"

namespace platform::skylight {

inline constexpr int32_t kModeDescriptionLength = 212;

}  // namespace platform::skylight
