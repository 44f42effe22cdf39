/*
 * Implements the CoreGraphics virtual display classes against the in-process display server. Each
 * class object is a static struct whose one function allocates a fresh reference-counted instance,
 * and exports() lists the four class objects under their Objective-C class symbols. Descriptors
 * and settings only hold values, retaining the queue and the mode array they are given. A
 * CGVirtualDisplay adds its record to the server in initWithDescriptor, replaces that record's
 * modes in applySettings, and removes the record in its destructor. One State, guarded by its
 * mutex, holds the capped Created log, the failure switches and the id counter; server edits are
 * made only after that mutex has been released.
 */
#include "platform/mac/virtual_display.h"

#include <algorithm>
#include <mutex>

#include "platform/mac/virtual_display_testing.h"
#include "platform/sim/call_log.h"
#include "platform/sim/display_server.h"

namespace platform::virtual_display {
namespace {

namespace ds = display_server;

// Separate type ids let cf::as refuse an object of the wrong class, as applySettings does for the
// entries of the mode array.
const CFTypeID kDescriptorType = cf::register_type();
const CFTypeID kModeType = cf::register_type();
const CFTypeID kSettingsType = cf::register_type();
const CFTypeID kDisplayType = cf::register_type();

// The library image the class symbols are exported under.
constexpr const char* kImage = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";

struct State {
  std::mutex mu;
  CappedLog<Created> created;
  bool init_nil = false, apply_fails = false, zero_id = false, ignore_hidpi = false;
  CGDirectDisplayID last_id = 0x4000;  // numbers are never reused within a run
};

State& state() {
  // Allocated once and never deleted, so it stays usable while objects are released during static
  // destruction.
  static State* s = new State;
  return *s;
}

// A pointer to member lets one locked setter serve all four failure switches.
void set_switch(bool State::*flag, bool value) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.*flag = value;
}

CGVirtualDisplayDescriptor* new_descriptor() { return new CGVirtualDisplayDescriptor; }
CGVirtualDisplayMode* alloc_mode() { return new CGVirtualDisplayMode; }
CGVirtualDisplaySettings* new_settings() { return new CGVirtualDisplaySettings; }
CGVirtualDisplay* alloc_display() { return new CGVirtualDisplay; }

const CGVirtualDisplayDescriptorClass kDescriptorClass{&new_descriptor};
const CGVirtualDisplayModeClass kModeClass{&alloc_mode};
const CGVirtualDisplaySettingsClass kSettingsClass{&new_settings};
const CGVirtualDisplayClass kDisplayClass{&alloc_display};

}  // namespace

CGVirtualDisplayDescriptor::CGVirtualDisplayDescriptor() : cf::Object(kDescriptorType) {}
CGVirtualDisplayDescriptor::~CGVirtualDisplayDescriptor() {
  if (queue_) CFRelease(queue_);
}
void CGVirtualDisplayDescriptor::setName(const std::string& name) { name_ = name; }
void CGVirtualDisplayDescriptor::setQueue(dispatch_queue_t queue) {
  // Retaining before releasing means that setting the same queue again cannot free it in between.
  // The same order is used in setModes.
  if (queue) CFRetain(queue);
  if (queue_) CFRelease(queue_);
  queue_ = queue;
}
void CGVirtualDisplayDescriptor::setMaxPixelsWide(uint32_t pixels) { max_wide_ = pixels; }
void CGVirtualDisplayDescriptor::setMaxPixelsHigh(uint32_t pixels) { max_high_ = pixels; }
void CGVirtualDisplayDescriptor::setSizeInMillimeters(CGSize size) { size_mm_ = size; }
void CGVirtualDisplayDescriptor::setVendorID(uint32_t vendor) { vendor_ = vendor; }
void CGVirtualDisplayDescriptor::setProductID(uint32_t product) { product_ = product; }
void CGVirtualDisplayDescriptor::setSerialNum(uint32_t serial) { serial_ = serial; }

CGVirtualDisplayMode::CGVirtualDisplayMode() : cf::Object(kModeType) {}
CGVirtualDisplayMode* CGVirtualDisplayMode::initWithWidth(uint32_t w, uint32_t h, double refreshRate) {
  width = w;
  height = h;
  refresh_rate = refreshRate;
  // Returns this so the alloc/init chain works. The sizes are not checked.
  return this;
}

CGVirtualDisplaySettings::CGVirtualDisplaySettings() : cf::Object(kSettingsType) {}
CGVirtualDisplaySettings::~CGVirtualDisplaySettings() {
  if (modes_) CFRelease(modes_);
}
void CGVirtualDisplaySettings::setHiDPI(bool hidpi) { hidpi_ = hidpi; }
void CGVirtualDisplaySettings::setModes(CFArrayRef modes) {
  if (modes) CFRetain(modes);
  if (modes_) CFRelease(modes_);
  modes_ = modes;
}

CGVirtualDisplay::CGVirtualDisplay() : cf::Object(kDisplayType) {}

CGVirtualDisplay::~CGVirtualDisplay() {
  if (queue_) CFRelease(queue_);
  // A display whose init failed or never ran still has id 0 and was never added to the server, so
  // there is nothing to remove.
  if (id_ == 0) return;
  ds::log_call(ds::call_text("CGVirtualDisplay release", id_));
  const CGDirectDisplayID gone = id_;
  // Besides dropping the record, any display that mirrored this one is set to mirror nothing.
  ds::edit([gone](std::vector<ds::Display>& all) {
    std::erase_if(all, [gone](const ds::Display& d) { return d.id == gone; });
    for (ds::Display& d : all) {
      if (d.mirror_of == gone) d.mirror_of = 0;
    }
  });
}

CGVirtualDisplay* CGVirtualDisplay::initWithDescriptor(const CGVirtualDisplayDescriptor* descriptor) {
  State& s = state();
  std::unique_lock<std::mutex> g(s.mu);
  ds::log_call(ds::call_text("CGVirtualDisplay initWithDescriptor", descriptor ? descriptor->name_ : "nil"));
  // The allocated object is released here, so the caller must neither use nor release it after a
  // nil result. With id_ still 0, its destructor leaves the server untouched.
  if (s.init_nil || !descriptor) {
    g.unlock();
    CFRelease(this);
    return nullptr;
  }
  // The counter is bumped under the mutex, so concurrent inits never share a number. The first
  // display gets 0x4001.
  id_ = ++s.last_id;
  queue_ = descriptor->queue_;
  // The display takes its own reference to the queue, independent of the descriptor's.
  if (queue_) CFRetain(queue_);
  Created c;
  c.name = descriptor->name_;
  c.queue_label = dispatch::label(descriptor->queue_);
  c.max_pixels_wide = descriptor->max_wide_;
  c.max_pixels_high = descriptor->max_high_;
  c.size_mm = descriptor->size_mm_;
  c.vendor = descriptor->vendor_;
  c.product = descriptor->product_;
  c.serial = descriptor->serial_;
  c.id = id_;
  // The display server's record is built from the descriptor before the
  // record of what was made takes its strings.
  ds::Display d;
  d.id = id_;
  d.virtual_display = true;
  // The name is given in the en_US locale only.
  d.names = std::vector<std::pair<std::string, std::string>>{{"en_US", c.name}};
  d.vendor = c.vendor;
  d.product = c.product;
  d.serial = c.serial;
  d.width_mm = c.size_mm.width;
  d.height_mm = c.size_mm.height;
  s.created.add(std::move(c));
  g.unlock();

  // The new display is placed 10000 to the right of the rightmost display's origin, counting from
  // 0. With displays at x 0 and 10000 it goes to 20000; with no displays it goes to 0.
  ds::edit([&d](std::vector<ds::Display>& all) {
    double right = 0;
    for (const ds::Display& other : all) right = std::max(right, other.x + 10000);
    d.x = right;
    all.push_back(d);
  });
  return this;
}

bool CGVirtualDisplay::applySettings(const CGVirtualDisplaySettings* settings) {
  State& s = state();
  std::unique_lock<std::mutex> g(s.mu);
  ds::log_call(ds::call_text("CGVirtualDisplay applySettings", id_));
  // Answers NO when the switch is on, when settings is null, or when the display never got an id.
  if (s.apply_fails || !settings || id_ == 0) return false;
  std::vector<Created::Mode> given;
  // Entries of the array that are not modes are skipped.
  for (CFIndex i = 0; i < CFArrayGetCount(settings->modes_); ++i) {
    const auto* m = cf::as<CGVirtualDisplayMode>(CFArrayGetValueAtIndex(settings->modes_, i), kModeType);
    if (m) given.push_back({m->width, m->height, m->refresh_rate});
  }
  const CGDirectDisplayID self = id_;
  // The log keeps hiDPI as it was asked for, even when the ignore switch keeps the 2x modes off
  // the server.
  s.created.edit_newest([self](const Created& c) { return c.id == self; },
                        [&](Created& c) {
                          c.hidpi = settings->hidpi_;
                          c.modes = given;
                        });
  const bool hidpi = settings->hidpi_ && !s.ignore_hidpi;
  g.unlock();

  const CGDirectDisplayID id = id_;
  ds::edit([&](std::vector<ds::Display>& all) {
    for (ds::Display& d : all) {
      if (d.id != id) continue;
      d.modes.clear();
      // Example: a 1440 x 900 mode at 60 Hz with hiDPI becomes a 2880 x 1800 mode at scale 1,
      // followed by a 1440 x 900 mode at scale 2.
      const uint32_t f = hidpi ? 2 : 1;
      for (const Created::Mode& m : given) {
        // Refresh rates are clamped into the 16-bit range, so negative rates become 0.
        const auto hz = static_cast<uint16_t>(std::clamp(m.hz, 0.0, 65535.0));
        d.modes.push_back(ds::make_mode(m.width * f, m.height * f, 1, hz));
        if (hidpi) d.modes.push_back(ds::make_mode(m.width, m.height, 2, hz));
      }
      // The first mode becomes current; with no modes, current is -1.
      d.current = d.modes.empty() ? -1 : 0;
    }
  });
  return true;
}

// The switch changes only the answer. The display keeps its real id, so release still removes it.
CGDirectDisplayID CGVirtualDisplay::displayID() const { return state().zero_id ? 0 : id_; }

// Returns a copy of the log.
std::vector<Created> created() { return state().created.entries(); }

void set_init_nil(bool nil) { set_switch(&State::init_nil, nil); }

void set_apply_fails(bool fails) { set_switch(&State::apply_fails, fails); }

void set_zero_id(bool zero) { set_switch(&State::zero_id, zero); }

void set_ignore_hidpi(bool ignore) { set_switch(&State::ignore_hidpi, ignore); }

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.created.clear();
  // Displays already made stay on the server, and the id counter is not rewound.
  s.init_nil = s.apply_fails = s.zero_id = s.ignore_hidpi = false;
}

std::vector<dl::Export> exports() {
  // Each entry pairs the CoreGraphics image path with a class symbol and the class object it
  // names.
  return {
      {kImage, "OBJC_CLASS_$_CGVirtualDisplayDescriptor",
       const_cast<CGVirtualDisplayDescriptorClass*>(&kDescriptorClass)},
      {kImage, "OBJC_CLASS_$_CGVirtualDisplayMode", const_cast<CGVirtualDisplayModeClass*>(&kModeClass)},
      {kImage, "OBJC_CLASS_$_CGVirtualDisplaySettings", const_cast<CGVirtualDisplaySettingsClass*>(&kSettingsClass)},
      {kImage, "OBJC_CLASS_$_CGVirtualDisplay", const_cast<CGVirtualDisplayClass*>(&kDisplayClass)},
  };
}

}  // namespace platform::virtual_display
