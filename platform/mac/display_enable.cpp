#include "platform/mac/display_enable.h"

#include "platform/mac/display_enable_testing.h"

namespace platform::display_enable {
namespace {

namespace ds = display_server;

CGError configure_enabled(const char* name, CGDisplayConfigRef config, CGDirectDisplayID display, bool enabled) {
  ds::log_call(ds::call_text(name, ds::config_name(config), display, enabled ? "true" : "false"));
  if (auto failure = ds::take_scripted(name)) return failure->code;
  // An unknown display is rejected after any scripted failure has been taken.
  if (!ds::find(display)) return kCGErrorIllegalArgument;
  // Staged only: the flag changes when the transaction completes.
  return ds::stage(config, display, [display, enabled](std::vector<ds::Display>& all) {
    for (ds::Display& d : all) {
      if (d.id == display) d.extra["enabled"] = enabled;
    }
  });
}

CGError SLSConfigureDisplayEnabled(CGDisplayConfigRef config, CGDirectDisplayID display, bool enabled) {
  return configure_enabled("SLSConfigureDisplayEnabled", config, display, enabled);
}

CGError CGSConfigureDisplayEnabled(CGDisplayConfigRef config, CGDirectDisplayID display, bool enabled) {
  return configure_enabled("CGSConfigureDisplayEnabled", config, display, enabled);
}

}  // namespace

std::vector<dl::Export> exports() {
  return {
      {"/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight", "SLSConfigureDisplayEnabled",
       reinterpret_cast<void*>(&SLSConfigureDisplayEnabled)},
      {"/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics", "CGSConfigureDisplayEnabled",
       reinterpret_cast<void*>(&CGSConfigureDisplayEnabled)},
  };
}

}  // namespace platform::display_enable
