/*
 * Turns a media key press into the system's response. It finds the display under the pointer, or
 * the main display when the pointer is on none. It then steps brightness through display_services,
 * or volume and mute through Core Audio's default output device. Only after the display or device
 * has taken the new value does it ask the OSD manager for the indicator, out of 16 chiclets. A
 * failed read or write at any step ends the key press silently, with nothing shown.
 */
#include "platform/mac/system_keys.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/mac/core_audio.h"
#include "platform/mac/display_services.h"
#include "platform/mac/display_services_testing.h"
#include "platform/mac/event_tap.h"
#include "platform/mac/osd.h"

namespace platform::system_keys {
namespace {

namespace ca = core_audio;

// Checks at most 32 online displays. Bounds are half-open, so a point on a display's right or
// bottom edge belongs to whatever lies beyond it.
std::optional<uint32_t> display_at(CGPoint at) {
  uint32_t ids[32];
  uint32_t n = 0;
  if (CGGetOnlineDisplayList(32, ids, &n) != kCGErrorSuccess) return std::nullopt;
  for (uint32_t i = 0; i < n && i < 32; ++i) {
    const CGRect b = CGDisplayBounds(ids[i]);
    if (b.origin.x <= at.x && at.x < b.origin.x + b.size.width && b.origin.y <= at.y &&
        at.y < b.origin.y + b.size.height) {
      return ids[i];
    }
  }
  return std::nullopt;
}

// Sixteenths, rounded to the nearest step.
float stepped(float level, int delta) { return std::clamp(std::round(level * 16 + delta) / 16, 0.0f, 1.0f); }

// Levels run from 0 to 1, so the count runs from 0 to 16; for example, 0.5 gives 8 chiclets.
uint32_t chiclets(float level) { return static_cast<uint32_t>(std::lround(level * 16)); }

// The system's own indicator, as the program would ask for it.
void show(int64_t image, uint32_t display, uint32_t filled) {
  // Passes priority 500, a fade after 1000 ms, `filled` of 16 chiclets, and not locked.
  osd::OSDManager().showImage(image, display, 500, 1000, filled, 16, false);
}

// A call that fails, or that returns a size other than sizeof(T), gives nullopt, so a property of
// another width is never read into T.
template <typename T>
std::optional<T> get(ca::AudioObjectID object, uint32_t selector, uint32_t scope) {
  const ca::AudioObjectPropertyAddress a{selector, scope, 0};
  T value{};
  uint32_t size = sizeof value;
  if (ca::AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value) != 0 || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// False when the device did not take the value.
template <typename T>
bool set(ca::AudioObjectID object, uint32_t selector, T value) {
  // Every write goes to element 0 of the output scope.
  const ca::AudioObjectPropertyAddress a{selector, ca::kAudioDevicePropertyScopeOutput, 0};
  return ca::AudioObjectSetPropertyData(object, &a, 0, nullptr, sizeof value, &value) == 0;
}

}  // namespace

void handle(uint16_t key, bool down, uint64_t flags, CGPoint at) {
  // Only key downs act.
  if (!down) return;
  const uint32_t display = display_at(at).value_or(CGMainDisplayID());
  if (key == event_tap::kBrightnessUp || key == event_tap::kBrightnessDown) {
    auto level = display_services::brightness(display);
    if (!level) return;
    const float next = stepped(*level, key == event_tap::kBrightnessUp ? 1 : -1);
    // A level the machine did not keep is not shown as if it were.
    if (!display_services::set_brightness(display, next)) return;
    show(4, display, chiclets(next));
    return;
  }
  // Option without Shift makes a volume or mute key do nothing. Option together with Shift still
  // steps the volume.
  if (flags & kCGEventFlagMaskAlternate && !(flags & kCGEventFlagMaskShift)) return;
  auto device = get<ca::AudioObjectID>(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice,
                                       ca::kAudioObjectPropertyScopeGlobal);
  // A device id of 0 means there is no default output.
  if (!device || !*device) return;
  auto volume = get<float>(*device, ca::kAudioHardwareServiceDeviceProperty_VirtualMainVolume,
                           ca::kAudioDevicePropertyScopeOutput);
  if (!volume) return;
  // A device without a readable mute property counts as unmuted.
  const bool muted = get<uint32_t>(*device, ca::kAudioDevicePropertyMute, ca::kAudioDevicePropertyScopeOutput)
                         .value_or(0) != 0;
  if (key == event_tap::kMute) {
    if (!set<uint32_t>(*device, ca::kAudioDevicePropertyMute, muted ? 0 : 1)) return;
    // Unmuting shows image 3 with the current volume's chiclets. Muting shows image 1 with none.
    show(muted ? 3 : 1, display, muted ? chiclets(*volume) : 0);
    return;
  }
  // Any key that is not volume up steps down, including keys that are none of the media keys.
  // Example: volume 0.52 with up gives round(8.32 + 1) / 16 = 9/16.
  const float next = stepped(*volume, key == event_tap::kVolumeUp ? 1 : -1);
  // A volume key on a muted device unmutes it first. If that write fails, the volume is left
  // alone.
  if (muted && !set<uint32_t>(*device, ca::kAudioDevicePropertyMute, 0)) return;
  if (!set<float>(*device, ca::kAudioHardwareServiceDeviceProperty_VirtualMainVolume, next)) return;
  show(3, display, chiclets(next));
}

}  // namespace platform::system_keys
