/*
 * Creates virtual displays through private system classes looked up by name, keeps them in a
 * process-wide registry, and builds flexible HiDPI by making a physical display mirror one of
 * them. create() holds each object it builds in an Owned, so an early return releases whatever
 * exists so far. Only a display with a nonzero id moves into the registry. destroy() ends every
 * mirroring of the target before it erases and releases the registry entry under the lock.
 */
#include "vdisplay.h"

#include <algorithm>
#include <functional>

#include "displays.h"
#include "sys.h"
#include "platform/base/clock.h"
#include "platform/mac/core_graphics.h"
#include "platform/mac/dispatch.h"
#include "platform/mac/objc.h"
#include "platform/mac/virtual_display.h"

namespace vdisplay {
namespace {

namespace vd = platform::virtual_display;

constexpr uint32_t kVendor = 0x5148;
constexpr uint32_t kProduct = 1;
// Serials count up from here by the registry's length at creation time: with two entries already
// registered, the next display gets 0xD002.
constexpr uint32_t kFirstSerial = 0xD000;
constexpr const char* kQueueLabel = "app.quillhaven.virtual";

std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

template <typename Class>
Result<const Class*> find_class(const char* name) {
  const auto* cls = static_cast<const Class*>(platform::objc::get_class(name));
  if (!cls) return Err(error::Error::not_available("CGVirtualDisplay"));
  return cls;
}

// A local reference, released when it goes out of scope.
using Owned = platform::cf::Owned<CFTypeRef>;

// One configuration transaction around `change`, completed for the session.
// A failing change cancels it.
Result<void> configure(const std::function<CGError(CGDisplayConfigRef)>& change) {
  CGDisplayConfigRef config = nullptr;
  CGError err = CGBeginDisplayConfiguration(&config);
  if (err != kCGErrorSuccess) return Err(error::Error::core_graphics(err));
  err = change(config);
  if (err != kCGErrorSuccess) {
    (void)CGCancelDisplayConfiguration(config);
    return Err(error::Error::core_graphics(err));
  }
  err = CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
  if (err != kCGErrorSuccess) return Err(error::Error::core_graphics(err));
  return {};
}

// Switches the new display to its HiDPI WxH mode and makes `display` mirror it.
Result<void> settle_and_mirror(uint32_t display, uint32_t virt, uint32_t width, uint32_t height) {
  const std::vector<displays::Mode> modes = TRY(displays::modes(virt));
  // Among the HiDPI modes of exactly this size, the highest rate wins. Because of >=, a tie goes
  // to the later mode, so two 60 Hz HiDPI 1280x800 modes select the second.
  const displays::Mode* best = nullptr;
  for (const displays::Mode& m : modes) {
    if (!m.hidpi || m.width != width || m.height != height) continue;
    if (!best || m.hz >= best->hz) best = &m;
  }
  if (!best) return Err("virtual display exposes no HiDPI " + size_text(width, height) + " mode");

  if (!best->current) {
    // A single attempt: the display is brand new, nothing to revert to.
    const auto configure_mode = sys::PRIVATE_API.get().configure_display_mode;
    if (!configure_mode) return Err(error::Error::not_available("CGSConfigureDisplayMode"));
    const int32_t mode = best->id;
    // The change always reports success, so this transaction is completed whatever configure_mode
    // returns, and the mirroring step below still runs.
    TRY(configure([&](CGDisplayConfigRef config) {
      (void)configure_mode(config, virt, mode);
      return kCGErrorSuccess;
    }));
  }
  return configure(
      [&](CGDisplayConfigRef config) { return CGConfigureDisplayMirrorOfDisplay(config, display, virt); });
}

}  // namespace

// A heap object that is never deleted, so no static destructor runs for it and destroy_all() at
// exit still finds a live mutex and list.
Registry& REGISTRY = *new Registry;

std::unique_lock<std::mutex> lock_registry() { return std::unique_lock<std::mutex>(REGISTRY.mu); }

void register_entry(Virtual entry) { REGISTRY.list.push_back(entry); }

Result<uint32_t> create(const Request& request) {
  // Widths run 640..16384 and heights 480..16384, in points. For example, 600x800 is refused here
  // before any object is made.
  if (request.width < 640 || request.width > 16384 || request.height < 480 || request.height > 16384) {
    return Err("size out of range (640x480 .. 16384)");
  }
  uint32_t serial = 0;
  {
    auto g = lock_registry();
    serial = kFirstSerial + static_cast<uint32_t>(REGISTRY.list.size());
  }

  dispatch_queue_t queue = dispatch_queue_create(kQueueLabel, DISPATCH_QUEUE_SERIAL);
  if (!queue) return Err("dispatch queue");
  Owned queue_ref(queue);

  const auto* descriptor_class = TRY(find_class<vd::CGVirtualDisplayDescriptorClass>("CGVirtualDisplayDescriptor"));
  vd::CGVirtualDisplayDescriptor* descriptor = descriptor_class->new_();
  Owned descriptor_ref(descriptor);
  // Pixels double for HiDPI and the pixels per inch double with them, so the millimetre size stays
  // the same. 1280 points give 2560 px at 218 or 1280 px at 109, and both come to about 298.3 mm.
  const uint32_t f = request.hidpi ? 2 : 1;
  const double dpi = request.hidpi ? 218 : 109;
  descriptor->setName(request.name);
  descriptor->setQueue(queue);
  descriptor->setMaxPixelsWide(request.width * f);
  descriptor->setMaxPixelsHigh(request.height * f);
  descriptor->setSizeInMillimeters({static_cast<double>(request.width * f) * 25.4 / dpi,
                                    static_cast<double>(request.height * f) * 25.4 / dpi});
  descriptor->setVendorID(kVendor);
  descriptor->setProductID(kProduct);
  descriptor->setSerialNum(serial);

  const auto* display_class = TRY(find_class<vd::CGVirtualDisplayClass>("CGVirtualDisplay"));
  vd::CGVirtualDisplay* display = display_class->alloc()->initWithDescriptor(descriptor);
  if (!display) return Err("macOS refused to create the virtual display");
  // From here on a failure releases the display, which removes it again.
  Owned display_ref(display);

  const auto* mode_class = TRY(find_class<vd::CGVirtualDisplayModeClass>("CGVirtualDisplayMode"));
  Owned mode_ref(mode_class->alloc()->initWithWidth(request.width, request.height, request.hz));
  const void* mode_values[] = {mode_ref.get()};
  // kCFTypeArrayCallBacks makes the array retain the mode, so mode_ref and modes_ref each release
  // their own reference.
  Owned modes_ref(CFArrayCreate(kCFAllocatorDefault, mode_values, 1, &kCFTypeArrayCallBacks));

  const auto* settings_class = TRY(find_class<vd::CGVirtualDisplaySettingsClass>("CGVirtualDisplaySettings"));
  vd::CGVirtualDisplaySettings* settings = settings_class->new_();
  Owned settings_ref(settings);
  settings->setHiDPI(request.hidpi);
  settings->setModes(static_cast<CFArrayRef>(modes_ref.get()));

  // This failure and the id check below return while display_ref still owns the display, so its
  // release takes the display away again.
  if (!display->applySettings(settings)) return Err("applySettings failed");
  const uint32_t id = display->displayID();
  if (id == 0) return Err("virtual display has no id");

  auto g = lock_registry();
  // release() moves the retained reference into the entry, so leaving scope no longer frees it.
  // destroy() later releases it with CFRelease.
  register_entry({display_ref.release(), id});
  return id;
}

Result<uint32_t> enable_flexible_hidpi(uint32_t display, uint32_t width, uint32_t height, double hz) {
  // Closed at exit, as the displays' other changes are: a virtual display
  // made after destroy_all would stay.
  const displays::Change change = TRY(displays::begin_change());
  const uint32_t virt = TRY(create({"Tessaron " + size_text(width, height), hz, width, height, true}));
  // The system needs a moment before the new display lists its modes.
  platform::clock::sleep_ms(600);
  auto done = settle_and_mirror(display, virt, width, height);
  if (!done) {
    (void)destroy(virt);
    return std::unexpected(done.error());
  }
  return virt;
}

Result<void> destroy(uint32_t display) {
  // Id 0 skips the mirror search. Since create() never registers id 0, the lookup below then
  // returns the not-ours error.
  if (display != 0) {
    for (uint32_t other : sys::online_displays()) {
      if (CGDisplayMirrorsDisplay(other) != display) continue;
      TRY(configure([other](CGDisplayConfigRef config) {
        return CGConfigureDisplayMirrorOfDisplay(config, other, kCGNullDirectDisplay);
      }));
    }
  }
  auto g = lock_registry();
  bool found = false;
  std::erase_if(REGISTRY.list, [&](const Virtual& v) {
    if (v.id != display) return false;
    CFRelease(v.object);
    found = true;
    return true;
  });
  if (!found) return Err("not a Tessaron virtual display");
  return {};
}

void destroy_all() {
  // Ids are copied first because destroy() takes the non-recursive registry lock itself, and
  // calling it while holding this guard would deadlock.
  std::vector<uint32_t> ids;
  {
    auto g = lock_registry();
    for (const Virtual& v : REGISTRY.list) ids.push_back(v.id);
  }
  for (uint32_t id : ids) (void)destroy(id);
}

bool is_ours(uint32_t display) {
  auto g = lock_registry();
  return std::any_of(REGISTRY.list.begin(), REGISTRY.list.end(), [display](const Virtual& v) { return v.id == display; });
}

}  // namespace vdisplay
