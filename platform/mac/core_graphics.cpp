/*
 * Implements the CoreGraphics display and window calls over the simulated display server. Each
 * call logs itself, and several first take any scripted failure for their name before reading the
 * server's displays or windows. Display modes and window descriptions go out as CoreFoundation
 * objects the caller owns; the mode accessors read fields back from a private object kind.
 * Mirroring changes are not applied at once but staged in a configuration transaction that the
 * server applies when it completes.
 */
#include "platform/mac/core_graphics.h"

#include <cmath>

#include "platform/mac/display_enable.h"
#include "platform/mac/display_enable_testing.h"
#include "platform/sim/display_server.h"

namespace ds = platform::display_server;
namespace cf = platform::cf;

namespace {

// A public display mode: a CoreFoundation object of its own kind.
const CFTypeID kDisplayModeType = cf::register_type();

// A mode's size in points (width, height) and in pixels. It starts with the one reference every
// Object is created with, which the mode array takes over.
struct DisplayModeObject : cf::Object {
  DisplayModeObject() : cf::Object(kDisplayModeType) {}
  size_t width = 0, height = 0, pixel_width = 0, pixel_height = 0;
  double hz = 0;
  uint32_t flags = 0;
};

// One field of a mode; zero for anything that is not a mode.
template <typename T>
T mode_field(CGDisplayModeRef mode, T DisplayModeObject::*field) {
  // The type check in cf::as turns a null pointer or any other object kind into T{} instead of a
  // bad cast, so every accessor below answers zero for a non-mode.
  const auto* m = cf::as<DisplayModeObject>(mode, kDisplayModeType);
  return m ? m->*field : T{};
}

// Looks a display up for a query call, logging the call.
std::optional<ds::Display> query(const char* call, CGDirectDisplayID display) {
  // Logging comes before the lookup, so a call for an unknown display is still logged.
  ds::log_call(ds::call_text(call, display));
  return ds::find(display);
}

// Rounds to the nearest pixel: 1440 points at scale 2 give 2880, and 1366 at scale 1.5 give 2049.
size_t scaled(uint32_t points, float scale) {
  return static_cast<size_t>(std::lround(static_cast<double>(points) * scale));
}

// Optional window fields are left out of the dictionary when absent; the owner name is always
// present. Keys are the text of the kCGWindow constants.
CF_RETURNS_RETAINED CFDictionaryRef window_dictionary(const ds::Window& w) {
  std::vector<std::pair<std::string, CFTypeRef>> items;
  if (w.layer) items.emplace_back(cf::text(kCGWindowLayer), cf::make_int(*w.layer));
  if (w.owner_pid) items.emplace_back(cf::text(kCGWindowOwnerPID), cf::make_int(*w.owner_pid));
  if (w.alpha) items.emplace_back(cf::text(kCGWindowAlpha), cf::make_number(*w.alpha));
  if (w.bounds) {
    // Bounds go in as a nested dictionary of four doubles, which the outer dictionary takes over.
    items.emplace_back(cf::text(kCGWindowBounds), cf::make_dictionary({
                                                      {"Height", cf::make_number(w.bounds->size.height)},
                                                      {"Width", cf::make_number(w.bounds->size.width)},
                                                      {"X", cf::make_number(w.bounds->origin.x)},
                                                      {"Y", cf::make_number(w.bounds->origin.y)},
                                                  }));
  }
  items.emplace_back(cf::text(kCGWindowOwnerName), cf::make_string(w.owner_name));
  return cf::make_dictionary(std::move(items));
}

}  // namespace

// Constant strings, never freed; CFRelease leaves them alone.
const CFStringRef kCGWindowLayer = CFSTR("kCGWindowLayer");
const CFStringRef kCGWindowOwnerPID = CFSTR("kCGWindowOwnerPID");
const CFStringRef kCGWindowAlpha = CFSTR("kCGWindowAlpha");
const CFStringRef kCGWindowBounds = CFSTR("kCGWindowBounds");
const CFStringRef kCGWindowOwnerName = CFSTR("kCGWindowOwnerName");

CGError CGGetOnlineDisplayList(uint32_t max, CGDirectDisplayID* displays, uint32_t* count) {
  ds::log_call(ds::call_text("CGGetOnlineDisplayList", max));
  // A scripted failure wins even over a null `count`.
  if (auto failure = ds::take_scripted("CGGetOnlineDisplayList")) return failure->code;
  if (!count) return kCGErrorIllegalArgument;
  uint32_t n = 0;
  ds::look([&](const std::vector<ds::Display>& all) {
    for (const ds::Display& d : all) {
      // Displays switched off through display_enable are not reported as online.
      if (!platform::display_enable::is_enabled(d)) continue;  // switched off: not online
      if (displays) {
        // With an array given, counting stops at `max`, so the count reports how many were filled:
        // 3 online displays with max 2 fill 2 slots and give a count of 2. With no array, `max` is
        // ignored and every online display is counted.
        if (n >= max) break;
        displays[n] = d.id;
      }
      ++n;
    }
  });
  *count = n;
  return kCGErrorSuccess;
}

CGDirectDisplayID CGMainDisplayID() {
  ds::log_call("CGMainDisplayID()");
  // Stays 0 when no display is marked main; the first one marked main wins.
  CGDirectDisplayID main = 0;
  ds::look([&](const std::vector<ds::Display>& all) {
    for (const ds::Display& d : all) {
      if (d.main) {
        main = d.id;
        return;
      }
    }
  });
  return main;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  auto d = query("CGDisplayBounds", display);
  // An unknown display gets `r` as it was constructed, with no origin or size filled in.
  CGRect r;
  if (!d) return r;
  r.origin = {d->x, d->y};
  // A negative or out-of-range current-mode index leaves the size unset while the origin is still
  // filled in.
  if (d->current >= 0 && static_cast<size_t>(d->current) < d->modes.size()) {
    const ds::Mode& m = d->modes[static_cast<size_t>(d->current)];
    r.size = {static_cast<double>(m.width), static_cast<double>(m.height)};
  }
  return r;
}

CGDirectDisplayID CGDisplayMirrorsDisplay(CGDirectDisplayID display) {
  auto d = query("CGDisplayMirrorsDisplay", display);
  return d ? d->mirror_of : 0;
}

CGSize CGDisplayScreenSize(CGDirectDisplayID display) {
  auto d = query("CGDisplayScreenSize", display);
  return d ? CGSize{d->width_mm, d->height_mm} : CGSize{};
}

uint32_t CGDisplayVendorNumber(CGDirectDisplayID display) {
  auto d = query("CGDisplayVendorNumber", display);
  // An unknown display answers with the header's identity constants.
  return d ? d->vendor : kDisplayVendorIDUnknown;
}

uint32_t CGDisplayModelNumber(CGDirectDisplayID display) {
  auto d = query("CGDisplayModelNumber", display);
  return d ? d->product : kDisplayProductIDGeneric;
}

uint32_t CGDisplaySerialNumber(CGDirectDisplayID display) {
  auto d = query("CGDisplaySerialNumber", display);
  return d ? d->serial : 0;
}

Boolean CGDisplayIsBuiltin(CGDirectDisplayID display) {
  auto d = query("CGDisplayIsBuiltin", display);
  return d && d->builtin;
}

Boolean CGDisplayIsMain(CGDirectDisplayID display) {
  auto d = query("CGDisplayIsMain", display);
  return d && d->main;
}

CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFDictionaryRef) {
  auto d = query("CGDisplayCopyAllDisplayModes", display);
  // take_scripted runs before the display check, so a scripted failure is used up even for an
  // unknown display; both cases give null.
  if (ds::take_scripted("CGDisplayCopyAllDisplayModes") || !d) return nullptr;
  std::vector<CFTypeRef> items;
  for (const ds::Mode& m : d->modes) {
    // Unlisted modes are kept out of the public list.
    if (!m.listed) continue;
    auto* obj = new DisplayModeObject;
    obj->width = m.width;
    obj->height = m.height;
    obj->pixel_width = scaled(m.width, m.scale);
    obj->pixel_height = scaled(m.height, m.scale);
    obj->hz = m.hz;
    // Every listed mode is marked valid and safe; only the default mode also carries the default
    // flag.
    obj->flags = kDisplayModeValidFlag | kDisplayModeSafeFlag | (m.is_default ? kDisplayModeDefaultFlag : 0);
    // The array takes over this reference.
    items.push_back(static_cast<const cf::Object*>(obj));
  }
  return cf::make_array(std::move(items));
}

size_t CGDisplayModeGetWidth(CGDisplayModeRef mode) { return mode_field(mode, &DisplayModeObject::width); }
size_t CGDisplayModeGetHeight(CGDisplayModeRef mode) { return mode_field(mode, &DisplayModeObject::height); }
size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode) { return mode_field(mode, &DisplayModeObject::pixel_width); }
size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode) { return mode_field(mode, &DisplayModeObject::pixel_height); }
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode) { return mode_field(mode, &DisplayModeObject::hz); }
uint32_t CGDisplayModeGetIOFlags(CGDisplayModeRef mode) { return mode_field(mode, &DisplayModeObject::flags); }

CGError CGConfigureDisplayMirrorOfDisplay(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          CGDirectDisplayID master) {
  ds::log_call(ds::call_text("CGConfigureDisplayMirrorOfDisplay", ds::config_name(config), display, master));
  if (auto failure = ds::take_scripted("CGConfigureDisplayMirrorOfDisplay")) return failure->code;
  // The display must exist and may not mirror itself; the master must exist unless it is
  // kCGNullDirectDisplay.
  if (!ds::find(display) || display == master || (master != kCGNullDirectDisplay && !ds::find(master))) {
    return kCGErrorIllegalArgument;
  }
  // Nothing changes yet: the server keeps this edit and applies it to its display list only if the
  // transaction completes, and the result of staging is returned as it is.
  return ds::stage(config, display, [display, master](std::vector<ds::Display>& all) {
    for (ds::Display& d : all) {
      if (d.id == display) d.mirror_of = master;
    }
  });
}

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative_to) {
  ds::log_call(ds::call_text("CGWindowListCopyWindowInfo", option, relative_to));
  // `option` and `relative_to` are only logged; every window the server holds is listed.
  if (ds::take_scripted("CGWindowListCopyWindowInfo")) return nullptr;
  std::vector<CFTypeRef> items;
  // Each dictionary is owned, and the array takes over its reference.
  for (const ds::Window& w : ds::windows()) items.push_back(window_dictionary(w));
  return cf::make_array(std::move(items));
}

// Configuration transactions are the display server's own.
CGError CGBeginDisplayConfiguration(CGDisplayConfigRef* config) { return ds::begin_configuration(config); }
// The option reaches the server as a plain 32-bit value.
CGError CGCompleteDisplayConfiguration(CGDisplayConfigRef config, CGConfigureOption option) {
  return ds::complete_configuration(config, static_cast<uint32_t>(option));
}
CGError CGCancelDisplayConfiguration(CGDisplayConfigRef config) { return ds::cancel_configuration(config); }
