// Virtual displays: the private classes of CoreGraphics that add a display
// of the program's making to the display server, found by name
// (platform/mac/objc.h). Each class object is a struct of its class methods;
// the instances are reference-counted objects (CFRetain/CFRelease stand in
// for retain/release).
//
//   [CGVirtualDisplayDescriptor new]        name, queue, max pixels, size in
//                                           millimetres, vendor, product, serial
//   [[CGVirtualDisplayMode alloc] initWithWidth:height:refreshRate:]
//   [CGVirtualDisplaySettings new]          hiDPI, modes (an array of modes)
//   [[CGVirtualDisplay alloc] initWithDescriptor:] -> display or nil
//   [display applySettings:] -> YES/NO      gives the display its modes
//   [display displayID] -> display number
//
// The simulated server: initWithDescriptor: adds an online display with the
// descriptor's identity and size (the display keeps the descriptor's queue);
// applySettings: gives it, per mode, a 1x mode of the full pixel size
// (current) and, with hiDPI, the 2x mode of the mode's size after it.
// Releasing the last reference removes the display from the server, and any
// display that mirrored it then mirrors nothing. The server's listeners hear
// of each of these as of a reconfiguration (display_server::on_change).
//
// Failure switches: init returns nil, applySettings: says NO, displayID
// answers 0, applySettings: ignores hiDPI (only 1x modes). A class is made missing with dl::hide("OBJC_CLASS_$_<Name>").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mac/core_graphics.h"
#include "platform/mac/dispatch.h"
#include "platform/mac/dlfcn.h"

namespace platform::virtual_display {

class CGVirtualDisplayDescriptor : public cf::Object {
 public:
  CGVirtualDisplayDescriptor();
  ~CGVirtualDisplayDescriptor() override;
  void setName(const std::string& name);
  void setQueue(dispatch_queue_t queue);  // retained
  void setMaxPixelsWide(uint32_t pixels);
  void setMaxPixelsHigh(uint32_t pixels);
  void setSizeInMillimeters(CGSize size);
  void setVendorID(uint32_t vendor);
  void setProductID(uint32_t product);
  void setSerialNum(uint32_t serial);

 private:
  friend class CGVirtualDisplay;
  std::string name_;
  dispatch_queue_t queue_ = nullptr;
  uint32_t max_wide_ = 0, max_high_ = 0;
  CGSize size_mm_;
  uint32_t vendor_ = 0, product_ = 0, serial_ = 0;
};

class CGVirtualDisplayMode : public cf::Object {
 public:
  CGVirtualDisplayMode();
  // initWithWidth:height:refreshRate: (sizes in points).
  CGVirtualDisplayMode* initWithWidth(uint32_t width, uint32_t height, double refreshRate);
  uint32_t width = 0, height = 0;
  double refresh_rate = 0;
};

class CGVirtualDisplaySettings : public cf::Object {
 public:
  CGVirtualDisplaySettings();
  ~CGVirtualDisplaySettings() override;
  void setHiDPI(bool hidpi);
  void setModes(CFArrayRef modes);  // an array of CGVirtualDisplayMode; retained

 private:
  friend class CGVirtualDisplay;
  bool hidpi_ = false;
  CFArrayRef modes_ = nullptr;
};

class CGVirtualDisplay : public cf::Object {
 public:
  CGVirtualDisplay();
  // Removes the display from the server.
  ~CGVirtualDisplay() override;
  // Consumes the allocated object; nil when the system refuses.
  CGVirtualDisplay* initWithDescriptor(const CGVirtualDisplayDescriptor* descriptor);
  bool applySettings(const CGVirtualDisplaySettings* settings);
  CGDirectDisplayID displayID() const;

 private:
  CGDirectDisplayID id_ = 0;
  dispatch_queue_t queue_ = nullptr;
};

// The class objects: cast what get_class("<Name>") returns.
struct CGVirtualDisplayDescriptorClass {
  CGVirtualDisplayDescriptor* (*new_)();
};
struct CGVirtualDisplayModeClass {
  CGVirtualDisplayMode* (*alloc)();
};
struct CGVirtualDisplaySettingsClass {
  CGVirtualDisplaySettings* (*new_)();
};
struct CGVirtualDisplayClass {
  CGVirtualDisplay* (*alloc)();
};

}  // namespace platform::virtual_display
