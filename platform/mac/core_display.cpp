/*
 * Builds CoreDisplay's info dictionary for a display from the display server's record, and exports
 * that builder under the framework's image path. Each call is logged first; a scripted failure or
 * an unknown display then yields null. The new dictionary takes over every value put into it, so
 * the caller releases one object.
 */
#include "platform/mac/core_display.h"

#include "platform/mac/core_display_testing.h"
#include "platform/mac/core_foundation.h"
#include "platform/sim/display_server.h"

namespace platform::core_display {
namespace {

namespace ds = display_server;

CFDictionaryRef CoreDisplay_DisplayCreateInfoDictionary(CGDirectDisplayID display) {
  ds::log_call(ds::call_text("CoreDisplay_DisplayCreateInfoDictionary", display));
  if (ds::take_scripted("CoreDisplay_DisplayCreateInfoDictionary")) return nullptr;
  auto d = ds::find(display);
  if (!d) return nullptr;
  std::vector<std::pair<std::string, CFTypeRef>> items;
  // The nested dictionary maps each locale to its name.
  if (d->names) {
    std::vector<std::pair<std::string, CFTypeRef>> names;
    for (const auto& [locale, name] : *d->names) names.emplace_back(locale, cf::make_string(name));
    items.emplace_back("DisplayProductName", cf::make_dictionary(std::move(names)));
  }
  if (d->location) items.emplace_back("IODisplayLocation", cf::make_string(*d->location));
  // The ids become integral numbers and are always present.
  items.emplace_back("DisplayVendorID", cf::make_int(d->vendor));
  items.emplace_back("DisplayProductID", cf::make_int(d->product));
  items.emplace_back("DisplaySerialNumber", cf::make_int(d->serial));
  return cf::make_dictionary(std::move(items));
}

}  // namespace

std::vector<dl::Export> exports() {
  return {{kImage, "CoreDisplay_DisplayCreateInfoDictionary",
           reinterpret_cast<void*>(&CoreDisplay_DisplayCreateInfoDictionary)}};
}

}  // namespace platform::core_display
