// Display facts from the system, and the private functions behind them.
//
// macOS does not publish the full mode list (HiDPI modes included), mode
// switching by number, display enable/disable, the display information
// dictionary, built-in brightness or the I2C channel of external monitors.
// Those functions are looked up by name once per process (PRIVATE_API);
// a missing one fails only the feature that needs it, with
// Error::NotAvailable naming it:
//   mode count or description missing   "CGS mode list"      (cgs_modes)
//   CGSConfigureDisplayMode missing      "CGSConfigureDisplayMode"
//   CGSGetCurrentDisplayMode missing     no mode is current; switching says
//                                        "current mode unknown"
//   info dictionary missing              DisplayInfo without name/location
//   display enable missing               "SLSConfigureDisplayEnabled"
//
// Also here: the identity facts of a display (Ident, read afresh each time),
// the default mode, the system's own on-screen display and the test for a
// full-screen window in front of a display.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/mac/core_foundation.h"
#include "platform/mac/core_graphics.h"

namespace sys {

// ---- private functions ----

// I/O registry handles and results for the I2C entries.
using IoService = uint32_t;
using IoReturn = int32_t;
using AvServiceRef = CFTypeRef;

struct PrivateApi {
  CGError (*get_number_of_display_modes)(uint32_t display, int32_t* count) = nullptr;
  CGError (*get_display_mode_description)(uint32_t display, int32_t index, void* buffer, int32_t length) = nullptr;
  CGError (*configure_display_mode)(CGDisplayConfigRef config, uint32_t display, int32_t mode) = nullptr;
  CGError (*get_current_display_mode)(uint32_t display, int32_t* mode) = nullptr;
  CFDictionaryRef (*create_info_dictionary)(uint32_t display) = nullptr;
  AvServiceRef (*av_service_create)(CFAllocatorRef allocator, IoService service) = nullptr;
  IoReturn (*av_service_read_i2c)(AvServiceRef service, uint32_t chip, uint32_t offset, void* buffer,
                                  uint32_t length) = nullptr;
  IoReturn (*av_service_write_i2c)(AvServiceRef service, uint32_t chip, uint32_t offset, void* buffer,
                                   uint32_t length) = nullptr;
  int32_t (*get_brightness)(uint32_t display, float* brightness) = nullptr;
  // SLSConfigureDisplayEnabled, or else CGSConfigureDisplayEnabled.
  CGError (*configure_display_enabled)(CGDisplayConfigRef config, uint32_t display, bool enabled) = nullptr;

  // The groups the "probe" command reports.
  bool has_modes() const {
    return get_number_of_display_modes && get_display_mode_description && configure_display_mode &&
           get_current_display_mode;
  }
  bool has_info() const { return create_info_dictionary != nullptr; }
  bool has_ddc() const { return av_service_create && av_service_read_i2c && av_service_write_i2c; }
};

// Opens the display frameworks and looks up the ten functions. Run once,
// by PRIVATE_API.get().
PrivateApi load_private_api();

// A once-filled cell: the first get() loads, concurrent callers wait for
// it, later callers read the finished table.
class PrivateApiCell {
 public:
  const PrivateApi& get() {
    std::call_once(once_, [this] { api_ = load_private_api(); });
    return api_;
  }

 private:
  std::once_flag once_;
  PrivateApi api_;
};
extern PrivateApiCell PRIVATE_API;

// Loading the on-screen-display framework happens once, on first use.
extern std::once_flag OSD_ONCE;

// ---- display facts ----

// The online displays in the system's order, at most 32; none when the list
// cannot be read.
std::vector<uint32_t> online_displays();

struct Ident {
  std::optional<uint32_t> mirror_of;  // none when it mirrors nothing
  std::pair<double, double> size_mm;  // width, height
  uint32_t vendor = 0;
  uint32_t product = 0;
  uint32_t serial = 0;
  bool builtin = false;
  bool main = false;
};
Ident ident(uint32_t display);

struct DisplayInfo {
  std::optional<std::string> name;      // product name
  std::optional<std::string> location;  // I/O registry location
};
DisplayInfo display_info(uint32_t display);

// One entry of the private mode list.
struct RawMode {
  uint32_t index;  // the mode number: position in the private list
  uint32_t width;  // points
  uint32_t height;
  uint32_t depth;
  uint32_t hz;
  float scale;  // above 1: HiDPI
};
// The private mode list without implausible entries (size outside
// 1..32768, scale outside 0.5..4); kept entries keep their numbers.
Result<std::vector<RawMode>> cgs_modes(uint32_t display);

// The display's current mode number; none when it cannot be read.
std::optional<int32_t> current_mode(uint32_t display);

struct DefaultMode {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_width;
};
// The public mode flagged as the default.
std::optional<DefaultMode> default_mode(uint32_t display);

// Asks the system's on-screen display to show `image` with `level` of 16
// chiclets; false when it is not available (the caller draws its own).
bool native_osd(uint32_t display, uint32_t image, uint32_t level);

// Whether the frontmost ordinary window on the display, from another
// process, covers the display (to within a point).
bool fullscreen_front(uint32_t display);

// The number under `key`; 0 when there is none.
double dict_number(CFDictionaryRef dict, const char* key);

// An owned I2C service of one display, released when dropped.
class AvService {
 public:
  static std::optional<AvService> from_proxy(IoService service);
  AvServiceRef get() const { return ref_.get(); }

 private:
  explicit AvService(AvServiceRef ref) : ref_(ref) {}
  platform::cf::Owned<AvServiceRef> ref_;
};

// ---- gamma transfer: software dimming and colour warmth ----
//
// One transfer formula per display carries two numbers: the dim factor D
// (0.05-1) and the warmth W (0-1). Red runs 0..D, green 0..D*(1-0.3W), blue
// 0..D*(1-0.6W), gamma 1. Each setter keeps the other number; a non-finite
// D counts as 1 and a non-finite W as 0. The pair is stored only when
// CoreGraphics took the formula.

// Writes the formula with a new D and the stored W. CoreGraphics error on failure.
Result<void> set_dim(uint32_t display, float factor);
// Writes the formula with a new W and the stored D.
Result<void> set_warm(uint32_t display, float warmth);
// The stored W (0 when none).
float warm_of(uint32_t display);
// Restores the system colour settings of every display and forgets every
// stored formula.
void restore_color();

}  // namespace sys
