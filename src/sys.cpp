/*
 * Reads display facts through public CoreGraphics and CoreFoundation calls and through private
 * functions found by name, and keeps one gamma formula per display for software dimming and
 * warmth. PRIVATE_API loads the function table once. Each call that needs a private entry fetches
 * the table and, when that entry is null, returns none, an empty value or a NotAvailable error, so
 * a missing symbol disables only its own feature. The gamma setters share one mutex-guarded map
 * holding the last accepted (dim, warmth) pair, which is how each setter keeps the other number;
 * restore_color empties that map.
 */
#include "sys.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <map>

#include "platform/mac/cg_gamma.h"
#include "platform/mac/dlfcn.h"
#include "platform/mac/objc.h"
#include "platform/mac/osd.h"

namespace sys {

PrivateApiCell PRIVATE_API;
std::once_flag OSD_ONCE;

namespace {

namespace dl = platform::dl;

// The length of one private mode record. cgs_modes zero-fills a buffer of this length for each
// mode, and read_le reads fields at fixed offsets inside it, so every offset plus its field size
// must stay within it (the float at 208 ends exactly at 212).
constexpr int32_t kModeRecordLength = 212;

// The slot takes whatever dl::sym returns for the name in the already loaded images; callers test
// each slot for null before calling it.
template <typename Fn>
void find(Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(dl::sym(dl::DEFAULT, name));
}

// memcpy avoids an unaligned or type-punned read, since fields sit at offsets such as 190 (two
// bytes) and 208 (a float).
template <typename T>
T read_le(const std::array<uint8_t, kModeRecordLength>& rec, size_t offset) {
  T v;
  std::memcpy(&v, rec.data() + offset, sizeof v);  // the record is little-endian, as the machine
  return v;
}

// Text of a CoreFoundation string; none for anything else.
std::optional<std::string> string_of(CFTypeRef value) {
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  auto ref = static_cast<CFStringRef>(value);
  // Product names and registry paths are short; grow once for a long one.
  for (CFIndex size : {CFIndex{256}, CFIndex{64 * 1024}}) {
    std::string buf(static_cast<size_t>(size), '\0');
    // CFStringGetCString fails when the text and its terminator do not fit. A 300-byte name fails
    // at 256 and succeeds at 64 KiB, and text longer than 64 KiB gives none.
    if (CFStringGetCString(ref, buf.data(), size, kCFStringEncodingUTF8)) {
      // The buffer was sized in advance, so cutting at the first NUL drops its unused tail.
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
  }
  return std::nullopt;
}

// The value as a number, as `doubleValue` answers it: a number, or the
// leading number of a string's text.
std::optional<double> number_of(CFTypeRef value) {
  if (!value) return std::nullopt;
  if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    double d = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberDoubleType, &d);
    return d;
  }
  // strtod takes the leading number and ignores the rest, so "60.5Hz" gives 60.5 and text with no
  // leading number gives 0.
  if (auto text = string_of(value)) return std::strtod(text->c_str(), nullptr);
  return std::nullopt;
}

}  // namespace

PrivateApi load_private_api() {
  // Opening the frameworks loads them into the process so that the default-handle lookups below
  // can see their symbols. The open results are ignored, and the lookups run all the same.
  for (const char* framework : {"/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay",
                                "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight",
                                "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices"}) {
    (void)dl::open(framework, dl::NOW);
  }
  PrivateApi api;
  find(api.get_number_of_display_modes, "CGSGetNumberOfDisplayModes");
  find(api.get_display_mode_description, "CGSGetDisplayModeDescriptionOfLength");
  find(api.configure_display_mode, "CGSConfigureDisplayMode");
  find(api.get_current_display_mode, "CGSGetCurrentDisplayMode");
  find(api.create_info_dictionary, "CoreDisplay_DisplayCreateInfoDictionary");
  find(api.av_service_create, "IOAVServiceCreateWithService");
  find(api.av_service_read_i2c, "IOAVServiceReadI2C");
  find(api.av_service_write_i2c, "IOAVServiceWriteI2C");
  find(api.get_brightness, "DisplayServicesGetBrightness");
  find(api.configure_display_enabled, "SLSConfigureDisplayEnabled");
  // The SkyLight name is tried first; the CGS-prefixed name is only the fallback.
  if (!api.configure_display_enabled) find(api.configure_display_enabled, "CGSConfigureDisplayEnabled");
  return api;
}

std::vector<uint32_t> online_displays() {
  std::array<CGDirectDisplayID, 32> ids;
  uint32_t count = 0;
  // A failed list call gives no displays rather than an error. The count is clamped to the array,
  // so a reply larger than 32 never reads past it.
  if (CGGetOnlineDisplayList(ids.size(), ids.data(), &count) != kCGErrorSuccess) return {};
  return {ids.begin(), ids.begin() + std::min<size_t>(count, ids.size())};
}

Ident ident(uint32_t display) {
  Ident id;
  // A display that mirrors nothing reports 0, which leaves mirror_of empty.
  uint32_t mirror = CGDisplayMirrorsDisplay(display);
  if (mirror != 0) id.mirror_of = mirror;
  CGSize size = CGDisplayScreenSize(display);
  id.size_mm = {size.width, size.height};
  id.vendor = CGDisplayVendorNumber(display);
  id.product = CGDisplayModelNumber(display);
  id.serial = CGDisplaySerialNumber(display);
  id.builtin = CGDisplayIsBuiltin(display);
  id.main = CGDisplayIsMain(display);
  return id;
}

DisplayInfo display_info(uint32_t display) {
  DisplayInfo info;
  const PrivateApi& api = PRIVATE_API.get();
  if (!api.create_info_dictionary) return info;
  const platform::cf::Owned<CFDictionaryRef> dict(api.create_info_dictionary(display));
  if (!dict) return info;
  // The info dictionary is owned and released on return. The name values are only borrowed from it
  // and are copied into a std::string before that. The first value the names dictionary yields is
  // taken, and a non-string value leaves name empty.
  auto names = static_cast<CFDictionaryRef>(CFDictionaryGetValue(dict.get(), CFSTR("DisplayProductName")));
  if (names && CFGetTypeID(names) == CFDictionaryGetTypeID() && CFDictionaryGetCount(names) > 0) {
    std::vector<const void*> values(static_cast<size_t>(CFDictionaryGetCount(names)));
    CFDictionaryGetKeysAndValues(names, nullptr, values.data());
    info.name = string_of(values.front());
  }
  info.location = string_of(CFDictionaryGetValue(dict.get(), CFSTR("IODisplayLocation")));
  return info;
}

Result<std::vector<RawMode>> cgs_modes(uint32_t display) {
  const PrivateApi& api = PRIVATE_API.get();
  if (!api.get_number_of_display_modes || !api.get_display_mode_description) {
    return Err(error::Error::not_available("CGS mode list"));
  }
  // When the count call does not set count, it stays 0 and the result is an empty list, not an
  // error.
  int32_t count = 0;
  (void)api.get_number_of_display_modes(display, &count);
  std::vector<RawMode> modes;
  std::array<uint8_t, kModeRecordLength> rec;
  for (int32_t i = 0; i < count; ++i) {
    // Each record is zeroed first, so a description call that fails or writes less leaves width
    // and height at 0, and the size test below then drops that entry.
    rec.fill(0);
    (void)api.get_display_mode_description(display, i, rec.data(), kModeRecordLength);
    // Fields fill RawMode in declaration order: index i, width at offset 8, height at 12, depth at
    // 16, hz at 190 and scale at 208. The index stays i even when earlier entries were dropped, so
    // it still names the mode in the private list.
    RawMode m{static_cast<uint32_t>(i),   read_le<uint32_t>(rec, 8),   read_le<uint32_t>(rec, 12),
              read_le<uint32_t>(rec, 16), read_le<uint16_t>(rec, 190), read_le<float>(rec, 208)};
    const bool size_ok = m.width >= 1 && m.width <= 32768 && m.height >= 1 && m.height <= 32768;
    const bool scale_ok = m.scale >= 0.5f && m.scale <= 4.0f;  // false for NaN
    if (size_ok && scale_ok) modes.push_back(m);
  }
  return modes;
}

std::optional<int32_t> current_mode(uint32_t display) {
  const PrivateApi& api = PRIVATE_API.get();
  if (!api.get_current_display_mode) return std::nullopt;
  // Preset to -1, so a call that does not set it reads as no current mode.
  int32_t mode = -1;
  (void)api.get_current_display_mode(display, &mode);
  if (mode < 0) return std::nullopt;
  return mode;
}

std::optional<DefaultMode> default_mode(uint32_t display) {
  const platform::cf::Owned<CFArrayRef> modes(CGDisplayCopyAllDisplayModes(display, nullptr));
  if (!modes) return std::nullopt;
  std::optional<DefaultMode> found;
  // The modes are borrowed from the owned array, and the first one carrying the default flag wins.
  for (CFIndex i = 0; i < CFArrayGetCount(modes.get()); ++i) {
    auto mode = static_cast<CGDisplayModeRef>(CFArrayGetValueAtIndex(modes.get(), i));
    if (CGDisplayModeGetIOFlags(mode) & kDisplayModeDefaultFlag) {
      found = DefaultMode{static_cast<uint32_t>(CGDisplayModeGetWidth(mode)),
                          static_cast<uint32_t>(CGDisplayModeGetHeight(mode)),
                          static_cast<uint32_t>(CGDisplayModeGetPixelWidth(mode))};
      break;
    }
  }
  return found;
}

bool native_osd(uint32_t display, uint32_t image, uint32_t level) {
  // The on-screen-display framework is opened once per process, before OSDManager is looked up;
  // the null checks below decide whether it can be used.
  std::call_once(OSD_ONCE, [] { (void)platform::dl::open(platform::osd::kImage, platform::dl::NOW); });
  auto* cls = static_cast<const platform::osd::OSDManagerClass*>(platform::objc::get_class("OSDManager"));
  if (!cls) return false;
  platform::osd::OSDManager* manager = cls->sharedManager();
  if (!manager) return false;
  // The level is capped at 16, the chiclet count passed beside it, so a level of 20 shows as full.
  manager->showImage(image, display, 500, 1000, std::min<uint32_t>(level, 16), 16, false);
  return true;
}

bool fullscreen_front(uint32_t display) {
  const CGRect screen = CGDisplayBounds(display);
  const double x = screen.origin.x, y = screen.origin.y, w = screen.size.width, h = screen.size.height;
  // The pid is held as a double because it is compared with the doubles that number_of returns.
  const double own_pid = ::getpid();
  const platform::cf::Owned<CFArrayRef> windows(CGWindowListCopyWindowInfo(
      kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID));
  if (!windows) return false;
  bool covers = false;
  // Only the first window that is on layer 0, belongs to another process, is not fully transparent
  // and has its centre on this display decides the answer; no later window is examined.
  for (CFIndex i = 0; i < CFArrayGetCount(windows.get()); ++i) {
    auto window = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(windows.get(), i));
    auto layer = number_of(CFDictionaryGetValue(window, kCGWindowLayer));
    if (!layer || *layer != 0) continue;
    auto pid = number_of(CFDictionaryGetValue(window, kCGWindowOwnerPID));
    if (pid && *pid == own_pid) continue;
    auto alpha = number_of(CFDictionaryGetValue(window, kCGWindowAlpha));
    if (alpha && *alpha == 0) continue;
    auto bounds = static_cast<CFDictionaryRef>(CFDictionaryGetValue(window, kCGWindowBounds));
    if (!bounds) continue;
    const double wx = dict_number(bounds, "X"), wy = dict_number(bounds, "Y");
    const double ww = dict_number(bounds, "Width"), wh = dict_number(bounds, "Height");
    const double cx = wx + ww / 2, cy = wy + wh / 2;
    if (!(x <= cx && cx < x + w && y <= cy && cy < y + h)) continue;
    // The window must start within one point of the display origin and be at most one point
    // smaller. For a display at (0,0) of 1440x900, a window at (0,25) of 1440x875 has its centre
    // on the display but fails the Y test, so the result is false.
    covers = std::fabs(wx - x) <= 1 && std::fabs(wy - y) <= 1 && ww >= w - 1 && wh >= h - 1;
    break;
  }
  return covers;
}

double dict_number(CFDictionaryRef dict, const char* key) {
  const platform::cf::Owned<CFStringRef> k(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
  // A null dictionary, a missing key or a value that is neither a number nor a string gives 0, so
  // a window without bounds fields reads as a 0x0 window at the origin.
  return number_of(dict ? CFDictionaryGetValue(dict, k.get()) : nullptr).value_or(0);
}

std::optional<AvService> AvService::from_proxy(IoService service) {
  const PrivateApi& api = PRIVATE_API.get();
  if (!api.av_service_create) return std::nullopt;
  // The created reference passes to AvService, whose Owned member releases it when the value is
  // dropped.
  AvServiceRef ref = api.av_service_create(kCFAllocatorDefault, service);
  if (!ref) return std::nullopt;
  return AvService(ref);
}

// ---- gamma transfer: software dimming and colour warmth ----

namespace {


// The defaults are the neutral pair, full brightness and no warmth, which the setters use for a
// display with no stored entry.
struct Gamma {
  float dim = 1.0f;
  float warmth = 0.0f;
};

// GAMMA: display -> the last pair applied successfully. Held across the
// CoreGraphics call, so formula writes for all displays are serialised.
struct GammaMap {
  std::mutex mu;
  std::map<uint32_t, Gamma> pairs;
};

GammaMap& gamma_map() {
  static GammaMap* m = new GammaMap;  // leaked: used by timers at exit
  return *m;
}

// Clamps into the range the formula accepts, and NaN or infinity falls back to the neutral value:
// dim 0.01 gives 0.05, dim NaN gives 1, warmth 2 gives 1.
float clean_dim(float d) { return std::isfinite(d) ? std::clamp(d, 0.05f, 1.0f) : 1.0f; }
float clean_warmth(float w) { return std::isfinite(w) ? std::clamp(w, 0.0f, 1.0f) : 0.0f; }

// Writes the formula for (dim, warmth), both already clean; stores the pair
// on success. Caller holds the map's lock.
Result<void> write_formula(GammaMap& m, uint32_t display, float dim, float warmth) {
  // Warmth lowers green by up to 30% and blue by up to 60%. Dim 0.8 with warmth 0.5 gives maxima
  // of red 0.8, green 0.68 and blue 0.56, each with minimum 0 and gamma 1.
  const float green = warmth * -0.3f + 1.0f;
  const float blue = warmth * -0.6f + 1.0f;
  CGError rc = CGSetDisplayTransferByFormula(display, 0.0f, dim, 1.0f, 0.0f, dim * green, 1.0f, 0.0f,
                                                     dim * blue, 1.0f);
  if (rc != kCGErrorSuccess) return Err(error::Error::core_graphics(rc));
  // The pair is stored only after CoreGraphics accepted the formula, so a failed write leaves the
  // previous pair in force for the next setter.
  m.pairs[display] = Gamma{dim, warmth};
  return {};
}

}  // namespace

Result<void> set_dim(uint32_t display, float factor) {
  GammaMap& m = gamma_map();
  std::lock_guard<std::mutex> g(m.mu);
  auto it = m.pairs.find(display);
  // A display with no stored pair starts from warmth 0.
  const float warmth = clean_warmth(it == m.pairs.end() ? 0.0f : it->second.warmth);
  return write_formula(m, display, clean_dim(factor), warmth);
}

Result<void> set_warm(uint32_t display, float warmth) {
  GammaMap& m = gamma_map();
  std::lock_guard<std::mutex> g(m.mu);
  auto it = m.pairs.find(display);
  const float dim = clean_dim(it == m.pairs.end() ? 1.0f : it->second.dim);
  return write_formula(m, display, dim, clean_warmth(warmth));
}

float warm_of(uint32_t display) {
  GammaMap& m = gamma_map();
  std::lock_guard<std::mutex> g(m.mu);
  auto it = m.pairs.find(display);
  return it == m.pairs.end() ? 0.0f : it->second.warmth;
}

// The system colour settings are restored for all displays before the map is emptied, so the next
// setter starts again from the neutral pair.
void restore_color() {
  CGDisplayRestoreColorSyncSettings();
  GammaMap& m = gamma_map();
  std::lock_guard<std::mutex> g(m.mu);
  m.pairs.clear();
}

}  // namespace sys
