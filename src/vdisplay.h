// The program's own virtual displays, and flexible HiDPI built on them.
//
// A virtual display is made through the system's private virtual-display
// classes, looked up by name; any of the four missing gives
// Error::NotAvailable("CGVirtualDisplay"). Flexible HiDPI gives a physical
// display any HiDPI size: a HiDPI virtual display of that size is created,
// switched to its HiDPI mode, and the physical display mirrors it.
//
// REGISTRY lists what this run created, in creation order. Other modules
// ask is_ours() to leave these displays out of brightness, default modes,
// re-application and the only-display test. destroy_all() runs at exit.
//
// The registry lock is held only to read its length, append, remove (with
// the release that takes the display away) or test membership: never
// across creation, the settling wait or a display configuration.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"

namespace vdisplay {

struct Virtual {
  const void* object = nullptr;  // the retained display object; releasing it removes the display
  uint32_t id = 0;               // its display number
};

struct Registry {
  std::mutex mu;
  std::vector<Virtual> list;
};
extern Registry& REGISTRY;

// Takes the registry lock for the caller.
std::unique_lock<std::mutex> lock_registry();
// Appends one entry; the caller holds the lock.
void register_entry(Virtual entry);

struct Request {
  std::string name;
  double hz = 60;
  uint32_t width = 0;  // points
  uint32_t height = 0;
  bool hidpi = false;
};

// Creates a display with one mode of the request's size and rate. The serial
// number is 0xD000 plus the registry's length; the pixel size is doubled
// for HiDPI, the physical size is the same either way (218 or 109 pixels
// per inch). Errors, in step order: "size out of range (640x480 .. 16384)",
// "dispatch queue", "macOS refused to create the virtual display",
// "applySettings failed", "virtual display has no id".
Result<uint32_t> create(const Request& request);

// Creates "Tessaron WxH" (HiDPI), switches it to its best HiDPI WxH mode
// after 0.6 s and makes `display` mirror it. Any failure after creation
// removes the virtual display again. Returns its number. Refused with "the
// program is quitting" once displays::close() ran.
Result<uint32_t> enable_flexible_hidpi(uint32_t display, uint32_t width, uint32_t height, double hz);

// Ends every mirroring of `display`, then removes it. "not a Tessaron
// virtual display" when it is not in the registry.
Result<void> destroy(uint32_t display);
// Removes every registered display in creation order, errors ignored.
void destroy_all();

bool is_ours(uint32_t display);

}  // namespace vdisplay
