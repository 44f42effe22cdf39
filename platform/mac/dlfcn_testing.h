// The stand-in's side of dlfcn.h: what tests and the simulation use to seed
// it, switch its failures on and read what the program asked of it. The
// program itself never includes this header.
#pragma once

#include "platform/mac/dlfcn.h"

namespace platform::dl {

// One exported function or class of the simulated system.
struct Export {
  const char* image;  // framework path
  const char* name;   // symbol name; classes as "OBJC_CLASS_$_Name"
  void* address;
};

// Hides a symbol name, a class ("OBJC_CLASS_$_Name") or an image path.
void hide(const std::string& name);
void unhide_all();

struct Lookup {
  std::string name;
  bool found;
};
// The latest 1000 images opened (each path as asked, in order, also repeats).
std::vector<std::string> opened();
// The latest 1000 symbols asked for, in order.
std::vector<Lookup> lookups();

}  // namespace platform::dl
