// Private display functions looked up at run time, and small display facts.
// (Interim: only what the DDC channel needs, until the display server lands.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "platform/iokit_av.h"

namespace sys {

struct DisplayInfo {
  std::optional<std::string> name;
  std::optional<std::string> location;
};
DisplayInfo display_info(uint32_t display);

struct PrivateApi {
  platform::iokit_av::IOAVServiceRef (*av_create)(platform::iokit_av::CFAllocatorRef,
                                                  platform::iokit_av::io_object_t) = nullptr;
  platform::iokit_av::IOReturn (*av_read_i2c)(platform::iokit_av::IOAVServiceRef, uint32_t, uint32_t, void*,
                                              uint32_t) = nullptr;
  platform::iokit_av::IOReturn (*av_write_i2c)(platform::iokit_av::IOAVServiceRef, uint32_t, uint32_t, void*,
                                               uint32_t) = nullptr;
};
const PrivateApi& private_api();

// An owned I2C service of one display, released when dropped.
class AvService {
 public:
  static std::optional<AvService> from_proxy(platform::iokit_av::io_object_t proxy);
  AvService(AvService&& o) noexcept : ref_(std::exchange(o.ref_, nullptr)) {}
  AvService& operator=(AvService&& o) noexcept {
    std::swap(ref_, o.ref_);
    return *this;
  }
  ~AvService() {
    if (ref_) platform::iokit_av::CFRelease(ref_);
  }
  platform::iokit_av::IOAVServiceRef get() const { return ref_; }

 private:
  explicit AvService(platform::iokit_av::IOAVServiceRef r) : ref_(r) {}
  platform::iokit_av::IOAVServiceRef ref_;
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
