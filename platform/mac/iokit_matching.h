// Matching dictionaries of the simulated I/O registry, shared by the
// stand-ins that offer IOServiceMatching and IOServiceGetMatchingService.
#pragma once

#include <string>

#include "platform/mac/core_foundation.h"

namespace platform::iokit_matching {

// {"IOProviderClass": name} (+1); null for a null name.
CF_RETURNS_RETAINED inline CFMutableDictionaryRef make(const char* name) {
  if (!name) return nullptr;
  // Fresh and owned by the caller, so handing it out as mutable is sound.
  return const_cast<CFMutableDictionaryRef>(cf::make_dictionary({{"IOProviderClass", cf::make_string(name)}}));
}

// The class `matching` asks for ("" for none); consumes the reference, as
// IOServiceGetMatchingService does.
inline std::string take_class(CFDictionaryRef matching) {
  if (!matching) return "";
  std::string wanted = cf::text(static_cast<CFStringRef>(CFDictionaryGetValue(matching, CFSTR("IOProviderClass"))));
  CFRelease(matching);
  return wanted;
}

}  // namespace platform::iokit_matching
