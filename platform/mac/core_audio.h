// CoreAudio: the audio objects of the simulated Mac (the system object and
// its output devices) and their properties.
//
// A property is named by an address (selector, scope, element) and read or
// written as raw bytes of a fixed size, as on the Mac:
//
//   object    selector  scope   value
//   system 1  'dOut'    'glob'  default output device id (u32; 0 = none)
//   device    'vmvc'    'outp'  virtual main volume (f32, 0..1)
//   device    'mute'    'outp'  mute (u32, non-zero = muted)
//   device    'lnam'    'glob'  name (CFStringRef, +1: the caller releases it)
//   device    'tran'    'glob'  transport type (four-character code)
//   device    'ssrc'    'outp'  data source (four-character code)
//
// A read with room for fewer bytes than the value fails with
// kAudioHardwareBadPropertySizeError; a property the object lacks fails with
// kAudioHardwareUnknownPropertyError; an id that is no object fails with
// kAudioHardwareBadObjectError. Only the volume and mute can be written, and
// only where the device says they are settable; a volume is clamped to 0..1.
//
// The devices are the "audio" section of machine.json as the file holds it
// at each call (another process's change is seen at once); a volume or mute
// write changes that one field there under the file's lock, so the machine
// keeps it across runs, and answers kAudioHardwareUnspecifiedError when the
// machine could not keep it:
//   {"default_output": 73,
//    "devices": [{"id": 73, "name": "Built-in Speakers", "transport": "bltn",
//                 "data_source": "ispk", "volume": 0.5, "volume_settable": true,
//                 "muted": false, "mute_settable": true}]}
// "volume": null is a device without volume control, "muted": null one
// without a mute control, a missing "data_source" one without data sources;
// "default_output": 0 (or an id that is no device) is a machine without
// output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/core_foundation.h"

namespace platform::core_audio {

using OSStatus = int32_t;
using AudioObjectID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// 'abcd' as the big-endian number CoreAudio uses.
constexpr uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}
// The four characters of a code ("blue").
std::string fourcc_text(uint32_t code);

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourcc("glob");
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = fourcc("outp");

inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwareServiceDeviceProperty_VirtualMainVolume = fourcc("vmvc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = fourcc("mute");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourcc("lnam");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourcc("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSource = fourcc("ssrc");

inline constexpr uint32_t kAudioDeviceTransportTypeBuiltIn = fourcc("bltn");
inline constexpr uint32_t kAudioDeviceTransportTypeBluetooth = fourcc("blue");
inline constexpr uint32_t kAudioDeviceTransportTypeBluetoothLE = fourcc("blea");
inline constexpr uint32_t kAudioDeviceTransportTypeUSB = fourcc("usb ");
inline constexpr uint32_t kAudioDataSourceHeadphones = fourcc("hdpn");
inline constexpr uint32_t kAudioDataSourceInternalSpeaker = fourcc("ispk");

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourcc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourcc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourcc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourcc("!obj"));

OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* out_settable);
// `io_size` holds the room in `out_data` and is set to the bytes written.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifier_size, const void* qualifier, uint32_t* io_size,
                                    void* out_data);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifier_size, const void* qualifier, uint32_t size,
                                    const void* data);

}  // namespace platform::core_audio
