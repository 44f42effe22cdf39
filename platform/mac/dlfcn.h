// The dynamic loader: opening system frameworks and finding functions and
// Objective-C classes by name at run time.
//
// The simulated system has images (frameworks), each exporting named
// functions and classes. Some images are loaded with every process (the
// frameworks a program links); the others become visible only once opened.
// A lookup in DEFAULT searches every loaded image, as the system's global
// namespace does.
//
// For tests: hide() makes a symbol, class or whole image missing, as on a
// system that lacks it; opened() and lookups() tell what the program asked,
// in order.
#pragma once

#include <string>
#include <vector>

namespace platform::dl {

using Handle = void*;

// Open flags.
inline constexpr int NOW = 0x2;
// The global namespace: every loaded image.
inline Handle const DEFAULT = reinterpret_cast<Handle>(static_cast<intptr_t>(-2));

// Loads an image by path; null when there is no such image.
Handle open(const char* path, int mode);
// Finds a function (or, with the "OBJC_CLASS_$_" prefix, a class) in the
// image `handle` or, with DEFAULT, in every loaded image; null when absent.
void* sym(Handle handle, const char* name);

}  // namespace platform::dl
