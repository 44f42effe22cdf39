// The Objective-C runtime: classes found by name among the loaded images.
//
// A class object of the simulated system is a plain struct of its class
// methods, declared in the header of the service that defines the class
// (platform/mac/osd.h: OSDManagerClass). A program casts what get_class()
// returns to that struct, as it would declare a private interface.
#pragma once

namespace platform::objc {

// The class named `name` when a loaded image defines it; else null.
const void* get_class(const char* name);

}  // namespace platform::objc
