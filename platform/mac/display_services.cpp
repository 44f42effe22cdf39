/*
 * Serves the built-in display's brightness from the simulated display server. The looked-up
 * function and brightness() read a display's "brightness" extra key, and set_brightness writes it
 * through an edit of the display list. exports() registers the function under the framework path,
 * so dl::sym can hand it out once that image is opened.
 */
#include "platform/mac/display_services.h"

#include <algorithm>
#include <cmath>

#include "platform/mac/display_services_testing.h"
#include "platform/sim/display_server.h"

namespace platform::display_services {
namespace {

namespace ds = display_server;

constexpr float kDefaultLevel = 0.75f;

int32_t DisplayServicesGetBrightness(uint32_t display, float* brightness) {
  ds::log_call(ds::call_text("DisplayServicesGetBrightness", display));
  // A scripted failure for this name is consumed first and its code returned before any display is
  // looked at, so the output stays untouched.
  if (auto failure = ds::take_scripted("DisplayServicesGetBrightness")) return failure->code;
  auto d = ds::find(display);
  if (!d || !d->builtin) return kNoBrightness;
  auto it = d->extra.find("brightness");
  // A missing or non-number key reads as 0.75; a built-in display never given a level reports
  // 0.75.
  float level = it != d->extra.end() && it->is_number() ? it->get<float>() : kDefaultLevel;
  if (brightness) *brightness = level;
  return 0;
}

}  // namespace

bool set_brightness(uint32_t display, float level) {
  if (!std::isfinite(level)) return false;
  bool found = false;
  const bool kept = ds::edit([&](std::vector<ds::Display>& all) {
    for (ds::Display& d : all) {
      if (d.id != display || !d.builtin) continue;
      // Out-of-range levels are clamped, so 1.4 is stored as 1.0; non-finite levels were already
      // refused above.
      d.extra["brightness"] = std::clamp(level, 0.0f, 1.0f);
      found = true;
    }
  });
  // False when no built-in display had that id, or when the edit was not kept.
  return found && kept;
}

std::optional<float> brightness(uint32_t display) {
  float level = 0;
  auto d = ds::find(display);
  if (!d || !d->builtin) return std::nullopt;
  auto it = d->extra.find("brightness");
  level = it != d->extra.end() && it->is_number() ? it->get<float>() : kDefaultLevel;
  return level;
}

std::vector<dl::Export> exports() {
  return {{kImage, "DisplayServicesGetBrightness", reinterpret_cast<void*>(&DisplayServicesGetBrightness)}};
}

}  // namespace platform::display_services
