// Matching dictionaries of the simulated I/O registry, shared by the
// stand-ins that offer IOServiceMatching and IOServiceGetMatchingService.
#pragma once

#include <string>

#include "core_foundation.h"

namespace platform::iokit_matching {

// {"IOProviderClass": name} (+1); null for a null name.
inline cf::CFDictionaryRef make(const char* name) {
  if (!name) return nullptr;
  return static_cast<cf::CFDictionaryRef>(cf::from_json({{"IOProviderClass", name}}));
}

// The class `matching` asks for ("" for none); consumes the reference, as
// IOServiceGetMatchingService does.
inline std::string take_class(cf::CFDictionaryRef matching) {
  if (!matching) return "";
  const auto wanted = cf::to_json(matching).value("IOProviderClass", std::string());
  cf::CFRelease(matching);
  return wanted;
}

}  // namespace platform::iokit_matching
