// The stand-in's side of core_audio.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/core_audio.h"

namespace platform::core_audio {

// Reads the "audio" section again (every call reads it anyway; kept for tests).
void reload();
// The devices and the default output as they are now (the section's shape).
nlohmann::ordered_json state();

// Every call so far, oldest first, e.g.
//   "AudioObjectGetPropertyData(73, 'vmvc', 'outp', 0)"
//   "AudioObjectSetPropertyData(73, 'mute', 'outp', 0, 1)"   (u32 value)
//   "AudioObjectSetPropertyData(73, 'vmvc', 'outp', 0, 0.25)" (f32 value)
//   "AudioObjectIsPropertySettable(73, 'mute', 'outp', 0)"
std::vector<std::string> calls();
void clear_calls();

// Failure switch: the next `times` calls of `call` ("AudioObjectGetPropertyData",
// "AudioObjectSetPropertyData", "AudioObjectIsPropertySettable") for
// `selector` answer `status` and do nothing (times < 0: every call).
// With `size`, a get instead succeeds with that many bytes of the value.
void fail(const std::string& call, AudioObjectPropertySelector selector, OSStatus status, int times = 1,
          std::optional<uint32_t> size = std::nullopt);
void clear_failures();

}  // namespace platform::core_audio
