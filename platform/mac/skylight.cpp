/*
 * Stands in for the window server's private display-mode calls, answering from display_server's
 * displays. Each call logs itself, then target() either takes a scripted failure or looks the
 * display up. On any failure the out pointers are left untouched. Mode switches go through
 * ds::stage, so they land when the transaction completes. describe_mode packs a mode into the
 * description record.
 */
#include "platform/mac/skylight.h"

#include <cstring>

#include "platform/mac/skylight_testing.h"

namespace platform::skylight {
namespace {

namespace ds = display_server;

constexpr const char* kImage = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

template <typename T>
void put(std::array<uint8_t, kModeDescriptionLength>& rec, size_t offset, T value) {
  // memcpy writes the value's bytes at any offset without depending on alignment.
  std::memcpy(rec.data() + offset, &value, sizeof value);  // the simulated Mac is little-endian
}

// The call's scripted failure, or the display it names.
std::optional<ds::Display> target(const char* call, CGDirectDisplayID display, CGError& failure) {
  // The scripted failure is checked before the lookup, so it wins even for a display that exists.
  if (auto scripted = ds::take_scripted(call)) {
    failure = scripted->code;
    return std::nullopt;
  }
  auto d = ds::find(display);
  failure = d ? kCGErrorSuccess : kCGErrorIllegalArgument;
  return d;
}

// Negatives are rejected first, so the cast to size_t cannot turn -1 into a huge index.
bool has_mode(const ds::Display& d, int32_t index) { return index >= 0 && static_cast<size_t>(index) < d.modes.size(); }

CGError CGSGetNumberOfDisplayModes(CGDirectDisplayID display, int32_t* count) {
  ds::log_call(ds::call_text("CGSGetNumberOfDisplayModes", display));
  CGError err;
  auto d = target("CGSGetNumberOfDisplayModes", display, err);
  if (!d) return err;
  if (count) *count = static_cast<int32_t>(d->modes.size());
  return kCGErrorSuccess;
}

CGError CGSGetDisplayModeDescriptionOfLength(CGDirectDisplayID display, int32_t index, void* buffer, int32_t length) {
  ds::log_call(ds::call_text("CGSGetDisplayModeDescriptionOfLength", display, index, length));
  CGError err;
  auto d = target("CGSGetDisplayModeDescriptionOfLength", display, err);
  if (!d) return err;
  // A zero length passes and copies nothing.
  if (!has_mode(*d, index) || !buffer || length < 0) return kCGErrorIllegalArgument;
  auto rec = describe_mode(d->modes[static_cast<size_t>(index)], index);
  // Copies min(length, 212) bytes: a 100-byte buffer gets bytes 0–99, losing the refresh rate at
  // 190 and the scale at 208.
  std::memcpy(buffer, rec.data(), static_cast<size_t>(std::min(length, kModeDescriptionLength)));
  return kCGErrorSuccess;
}

CGError CGSConfigureDisplayMode(CGDisplayConfigRef config, CGDirectDisplayID display, int32_t mode) {
  ds::log_call(ds::call_text("CGSConfigureDisplayMode", ds::config_name(config), display, mode));
  CGError err;
  auto d = target("CGSConfigureDisplayMode", display, err);
  if (!d) return err;
  if (!has_mode(*d, mode)) return kCGErrorIllegalArgument;
  // Captures display and mode by value because the change runs on the whole display list only when
  // the transaction completes.
  return ds::stage(config, display, [display, mode](std::vector<ds::Display>& all) {
    for (ds::Display& x : all) {
      if (x.id == display) x.current = mode;
    }
  });
}

CGError CGSGetCurrentDisplayMode(CGDirectDisplayID display, int32_t* mode) {
  ds::log_call(ds::call_text("CGSGetCurrentDisplayMode", display));
  CGError err;
  auto d = target("CGSGetCurrentDisplayMode", display, err);
  if (!d) return err;
  if (mode) *mode = d->current;
  return kCGErrorSuccess;
}

}  // namespace

std::array<uint8_t, kModeDescriptionLength> describe_mode(const display_server::Mode& mode, int32_t number) {
  // Zero-initialised, so every byte not written below is zero.
  std::array<uint8_t, kModeDescriptionLength> rec{};
  put<int32_t>(rec, 0, number);
  put<uint32_t>(rec, 8, mode.width);
  put<uint32_t>(rec, 12, mode.height);
  put<uint32_t>(rec, 16, mode.depth);
  put<uint16_t>(rec, 190, mode.hz);
  put<float>(rec, 208, mode.scale);
  return rec;
}

std::vector<dl::Export> exports() {
  return {
      {kImage, "CGSGetNumberOfDisplayModes", reinterpret_cast<void*>(&CGSGetNumberOfDisplayModes)},
      {kImage, "CGSGetDisplayModeDescriptionOfLength", reinterpret_cast<void*>(&CGSGetDisplayModeDescriptionOfLength)},
      {kImage, "CGSConfigureDisplayMode", reinterpret_cast<void*>(&CGSConfigureDisplayMode)},
      {kImage, "CGSGetCurrentDisplayMode", reinterpret_cast<void*>(&CGSGetCurrentDisplayMode)},
  };
}

}  // namespace platform::skylight
