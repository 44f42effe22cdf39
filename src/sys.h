// Private display functions looked up at run time, and small display facts.
// (Interim: only what the DDC channel needs, until the display server lands.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include <mutex>

#include "platform/core_foundation.h"

namespace sys {

struct DisplayInfo {
  std::optional<std::string> name;
  std::optional<std::string> location;
};
DisplayInfo display_info(uint32_t display);

using IoService = uint32_t;
using IoReturn = int32_t;
using AvServiceRef = CFTypeRef;

struct PrivateApi {
  AvServiceRef (*av_service_create)(CFAllocatorRef allocator, IoService service) = nullptr;
  IoReturn (*av_service_read_i2c)(AvServiceRef service, uint32_t chip, uint32_t offset, void* buffer,
                                  uint32_t length) = nullptr;
  IoReturn (*av_service_write_i2c)(AvServiceRef service, uint32_t chip, uint32_t offset, void* buffer,
                                   uint32_t length) = nullptr;
};
PrivateApi load_private_api();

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

// An owned I2C service of one display, released when dropped.
class AvService {
 public:
  static std::optional<AvService> from_proxy(IoService service);
  AvService(AvService&& o) noexcept : ref_(std::exchange(o.ref_, nullptr)) {}
  AvService& operator=(AvService&& o) noexcept {
    std::swap(ref_, o.ref_);
    return *this;
  }
  ~AvService() {
    if (ref_) CFRelease(ref_);
  }
  AvServiceRef get() const { return ref_; }

 private:
  explicit AvService(AvServiceRef r) : ref_(r) {}
  AvServiceRef ref_;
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
