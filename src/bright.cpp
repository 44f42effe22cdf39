/*
 * Maps a brightness percent onto a display's DDC luminance or a software dim factor, and reads it
 * back. Three leaked, display-keyed caches hold the last dim factor, the monitor's reported
 * maximum and the last percent. get() and apply() consult and refresh these caches, and whether a
 * MAX entry exists decides between the hardware and software paths. Only apply() announces a level
 * to the tray, and only for final writes.
 */
#include "bright.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "ddc.h"
#include "platform/base/clock.h"
#include "prefs.h"
#include "sys.h"
#include "tray.h"

namespace bright {
namespace {

constexpr uint8_t kLuminance = 0x10;

// A display-keyed cache behind its own lock; leaked so that threads running
// at exit never see it destroyed.
template <typename T>
class Cache {
 public:
  std::optional<T> get(uint32_t display) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(display);
    if (it == map_.end()) return std::nullopt;
    // Returns a copy, so the value stays valid after the lock is released.
    return it->second;
  }
  void put(uint32_t display, T value) {
    std::lock_guard<std::mutex> g(mu_);
    map_[display] = value;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    map_.clear();
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, T> map_;
};

Cache<float>& DIM() {
  static auto* c = new Cache<float>;
  return *c;
}
Cache<uint16_t>& MAX() {
  static auto* c = new Cache<uint16_t>;
  return *c;
}
Cache<uint8_t>& LEVEL() {
  static auto* c = new Cache<uint8_t>;
  return *c;
}

// Tells the pages about a final level: the "brightness" event.
void announce(uint32_t display, uint8_t percent) { tray::brightness_changed(display, percent); }

// Caps at 255 before the narrowing cast; for example, 0.735 * 100 rounds to 74.
uint8_t round_percent(float x) { return static_cast<uint8_t>(std::min(std::round(x), 255.0f)); }

}  // namespace

float dim_of(uint32_t display) { return DIM().get(display).value_or(1.0f); }

std::optional<uint16_t> cached_max(uint32_t display) { return MAX().get(display); }

uint16_t store_max(uint32_t display, uint16_t max) {
  const uint16_t stored = max ? max : 100;
  MAX().put(display, stored);
  return stored;
}

void store_level(uint32_t display, uint8_t percent) { LEVEL().put(display, percent); }

void forget_dim() { DIM().clear(); }

Level get(uint32_t display) {
  auto r = ddc::read(display, kLuminance);
  if (!r) {
    platform::clock::sleep_ms(150);
    r = ddc::read(display, kLuminance);
  }
  if (r) {
    const uint32_t m = store_max(display, r->max);
    // h is the luminance as a floored percent of the maximum, capped at 100; for example, 37 of a
    // maximum of 50 gives 74.
    const uint32_t h = std::min<uint32_t>(uint32_t{r->value} * 100 / m, 100);
    uint8_t p;
    if (!prefs::get().combined) {
      p = static_cast<uint8_t>(h);
    } else if (uint32_t{r->value} * 100 >= m || dim_of(display) >= 0.999f) {
      // With combined on, luminance 50 of 100 gives 20 + (1000 + 12) / 25 = 60; apply(60) writes
      // ((60 - 20) * 100 + 40) / 80 = 50 back.
      p = static_cast<uint8_t>(20 + (20 * h + 12) / 25);
    } else {
      // Luminance 0: the software dim tells where in the lowest fifth we are.
      p = round_percent(std::clamp((dim_of(display) - 0.2f) / 0.8f, 0.0f, 1.0f) * 20.0f);
    }
    store_level(display, p);
    return Level{true, p};
  }
  // A monitor that answered earlier stays marked as hardware and reports its last stored percent.
  if (cached_max(display)) return Level{true, LEVEL().get(display).value_or(50)};
  return Level{false, round_percent(dim_of(display) * 100.0f)};
}

Result<void> apply(uint32_t display, uint8_t percent, uint8_t n) {
  const uint8_t p = std::min<uint8_t>(percent, 100);
  auto max = cached_max(display);
  if (!max) {
    // A successful read caches the maximum, so later calls skip this read.
    if (auto r = ddc::read(display, kLuminance)) max = store_max(display, r->max);
  }
  float x = 1.0f;
  bool dim = true;
  if (max) {
    const bool one_scale = prefs::get().combined;
    uint32_t h = p;
    if (one_scale && p <= 19) {
      h = 0;
      // For example, p 10 gives luminance 0 and a dim factor of 10 * 0.8 / 20 + 0.2 = 0.6.
      x = (static_cast<float>(p) * 0.8f) / 20.0f + 0.2f;
    } else if (one_scale) {
      h = ((uint32_t{p} - 20) * 100 + 40) / 80;
    }
    TRY(ddc::write_n(display, kLuminance, static_cast<uint16_t>(h * *max / 100), n));
    // Ramp steps that leave the dim factor alone don't rewrite the formula.
    dim = std::fabs(x - dim_of(display)) > 0.001f;
  } else {
    // Never answered DDC in this run: software dimming, never below 20 %.
    x = static_cast<float>(std::max<uint8_t>(p, 20)) / 100.0f;
  }
  // On the software path dim is always true; on the DDC path it is true only when the factor
  // moved, so repeated steps at or above 20 % with the factor already 1.0 skip set_dim.
  if (dim) {
    TRY(sys::set_dim(display, x));
    DIM().put(display, x);
  }
  store_level(display, p);
  // Only final writes (n above 1) announce, so a ramp sends one brightness event at its end.
  if (n > 1) announce(display, p);
  return {};
}

}  // namespace bright
