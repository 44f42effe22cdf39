#include "sys.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/cg_gamma.h"
#include "platform/sim.h"

namespace sys {

namespace io = platform::iokit_av;

DisplayInfo display_info(uint32_t display) {
  // Interim: display n is the n-th port of the machine.
  auto ports = platform::machine_section("ddc", io::default_section()).value("ports", nlohmann::ordered_json::array());
  DisplayInfo info;
  if (display >= 1 && display <= ports.size()) info.location = ports[display - 1].value("location", std::string());
  return info;
}

const PrivateApi& private_api() {
  static const PrivateApi* api = new PrivateApi{io::IOAVServiceCreateWithService, io::IOAVServiceReadI2C,
                                                io::IOAVServiceWriteI2C};
  return *api;
}

std::optional<AvService> AvService::from_proxy(io::io_object_t proxy) {
  const auto& api = private_api();
  if (!api.av_create) return std::nullopt;
  auto ref = api.av_create(io::kCFAllocatorDefault, proxy);
  if (!ref) return std::nullopt;
  return AvService(ref);
}

// ---- gamma transfer: software dimming and colour warmth ----

namespace {

namespace cg = platform::cg_gamma;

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
  cg::CGError rc = cg::CGSetDisplayTransferByFormula(display, 0.0f, dim, 1.0f, 0.0f, dim * green, 1.0f, 0.0f,
                                                     dim * blue, 1.0f);
  if (rc != cg::kCGErrorSuccess) return Err(error::Error::core_graphics(rc));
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
  cg::CGDisplayRestoreColorSyncSettings();
  GammaMap& m = gamma_map();
  std::lock_guard<std::mutex> g(m.mu);
  m.pairs.clear();
}

}  // namespace sys
