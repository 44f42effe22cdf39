// Private display functions looked up at run time, and small display facts.
// (Interim: only what the DDC channel needs, until the display server lands.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace sys
