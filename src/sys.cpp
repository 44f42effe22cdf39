#include "sys.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/cg_gamma.h"
#include "platform/display_server.h"
#include "platform/dlfcn.h"

namespace sys {

DisplayInfo display_info(uint32_t display) {
  // Interim: straight from the display server.
  DisplayInfo info;
  if (auto d = platform::display_server::find(display)) info.location = d->location;
  return info;
}

PrivateApiCell PRIVATE_API;

PrivateApi load_private_api() {
  namespace dl = platform::dl;
  PrivateApi api;
  api.av_service_create = reinterpret_cast<decltype(api.av_service_create)>(dl::sym(dl::DEFAULT, "IOAVServiceCreateWithService"));
  api.av_service_read_i2c = reinterpret_cast<decltype(api.av_service_read_i2c)>(dl::sym(dl::DEFAULT, "IOAVServiceReadI2C"));
  api.av_service_write_i2c = reinterpret_cast<decltype(api.av_service_write_i2c)>(dl::sym(dl::DEFAULT, "IOAVServiceWriteI2C"));
  return api;
}

std::optional<AvService> AvService::from_proxy(IoService proxy) {
  const auto& api = PRIVATE_API.get();
  if (!api.av_service_create) return std::nullopt;
  auto ref = api.av_service_create(kCFAllocatorDefault, proxy);
  if (!ref) return std::nullopt;
  return AvService(ref);
}

// ---- gamma transfer: software dimming and colour warmth ----

namespace {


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

float clean_dim(float d) { return std::isfinite(d) ? std::clamp(d, 0.05f, 1.0f) : 1.0f; }
float clean_warmth(float w) { return std::isfinite(w) ? std::clamp(w, 0.0f, 1.0f) : 0.0f; }

// Writes the formula for (dim, warmth), both already clean; stores the pair
// on success. Caller holds the map's lock.
Result<void> write_formula(GammaMap& m, uint32_t display, float dim, float warmth) {
  const float green = warmth * -0.3f + 1.0f;
  const float blue = warmth * -0.6f + 1.0f;
  CGError rc = CGSetDisplayTransferByFormula(display, 0.0f, dim, 1.0f, 0.0f, dim * green, 1.0f, 0.0f,
                                                     dim * blue, 1.0f);
  if (rc != kCGErrorSuccess) return Err(error::Error::core_graphics(rc));
  m.pairs[display] = Gamma{dim, warmth};
  return {};
}

}  // namespace

Result<void> set_dim(uint32_t display, float factor) {
  GammaMap& m = gamma_map();
  std::lock_guard<std::mutex> g(m.mu);
  auto it = m.pairs.find(display);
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

void restore_color() {
  CGDisplayRestoreColorSyncSettings();
  GammaMap& m = gamma_map();
  std::lock_guard<std::mutex> g(m.mu);
  m.pairs.clear();
}

}  // namespace sys
