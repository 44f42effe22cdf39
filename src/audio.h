// The system's default output device: its volume and mute, its name, and
// whether it is worn on the head (for the indicator's symbol).
//
// Nothing here keeps state: the default device is looked up again on every
// call (so a change of output is seen at once), a missing device or a
// failed property read gives false, none or no level, and a write says how
// it went (Write).
// A property read counts only when the call succeeds with exactly the size
// of the value; a device id of 0 is no device.
//
// Callers: the "volume_get" and "volume_set" commands (main thread), the key
// tap (adjustable) and the brightness and volume worker, which also steps
// the volume with the building blocks at the end of this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mac/core_audio.h"

namespace audio {

using DeviceId = platform::core_audio::AudioObjectID;

// The output level: percent 0..100 and the mute flag.
struct Level {
  uint8_t pct = 0;
  bool muted = false;
  bool operator==(const Level&) const = default;
};

// The default device exists and its volume can be set; with `need_mute`, its
// mute as well.
bool adjustable(bool need_mute);

// The default device's level; none when the device or its volume cannot be
// read. A device without a mute control reads as not muted.
std::optional<Level> level();

// The default device's name (at most 127 bytes).
std::optional<std::string> name();

// "airpodsmax", "airpodspro", "airpods" or "headphones" when the default
// device is worn on the head; none otherwise.
std::optional<std::string> worn_symbol();

// The decision behind worn_symbol(): the device's name (any case), its
// transport type and data source (0 when unknown).
std::optional<std::string> symbol_for(std::string_view name, uint32_t transport, uint32_t data_source);

// A volume scalar as a percent: round(clamp(v, 0, 1) * 100), halves away
// from zero; NaN reads as 0.
uint8_t volume_pct(float volume);

// ---- building blocks (each call one CoreAudio property) ----

std::optional<DeviceId> default_device();
std::optional<float> read_volume(DeviceId device);
// True only when the flag reads as non-zero.
bool read_muted(DeviceId device);
bool volume_settable(DeviceId device);
bool mute_settable(DeviceId device);
// How a write went: true when it was written. A write that failed was
// either refused by the device (it has no such control, or cannot set it:
// what is in force shows it) or taken and not kept by the system
// (kAudioHardwareUnspecifiedError, e.g. the simulated Mac on a full disk).
struct Write {
  platform::core_audio::OSStatus status = platform::core_audio::kAudioHardwareNoError;
  explicit operator bool() const { return status == platform::core_audio::kAudioHardwareNoError; }
  bool not_kept() const { return status == platform::core_audio::kAudioHardwareUnspecifiedError; }
};
// The volume scalar as is (the device clamps it to 0..1).
Write write_volume(DeviceId device, float volume);
Write write_mute(DeviceId device, bool muted);

}  // namespace audio
