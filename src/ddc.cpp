/*
 * Talks DDC/CI to an external monitor through the AV service's private I2C write and read
 * functions. A transaction checks the VCP code against ALLOWED, takes LOCK, and finds the channel
 * with service_for, which walks the IOService plane and matches proxies to the display's
 * framebuffer. It then sends a datagram from get_request or set_request; a read also reads 12
 * bytes and hands them to parse_reply. Registry handles are held by Object and released when their
 * scope ends. Every failure comes back as a Result error, and a missing private function fails
 * only when the step that needs it is reached.
 */
#include "ddc.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/mac/core_foundation.h"
#include "platform/mac/iokit_av.h"

namespace ddc {
namespace {

namespace io = platform::iokit_av;
namespace clk = platform::clock;

constexpr uint32_t kChipAddress = 0x37;  // 0x6E / 0x6F as 8-bit write / read addresses
constexpr uint32_t kDataAddress = 0x51;  // the host's DDC/CI source address
// Example: get_request(0x10) yields 82 01 10 AC, since 0xBC ^ 0x10 = 0xAC.
constexpr uint8_t kGetChecksumSeed = 0x6E ^ 0x51 ^ 0x82 ^ 0x01;  // 0xBC
constexpr uint8_t kSetChecksumSeed = 0x6E ^ 0x51 ^ 0x84 ^ 0x03;  // 0xB8
constexpr size_t kReplyLength = 12;

const char* const kNotAllowed = "VCP code not allowed";
const char* const kNoAnswer = "monitor did not answer DDC (unsupported or busy)";
const char* const kNoChannel = "no DDC channel for this display (built-in, virtual or not connected over DP/HDMI/USB-C)";

// Releases a registry object when the scope ends.
class Object {
 public:
  // Takes ownership of `o`; zero means empty, and an empty object releases nothing. out() hands
  // the slot to functions that fill it.
  explicit Object(io::io_object_t o = 0) : o_(o) {}
  ~Object() {
    if (o_) io::IOObjectRelease(o_);
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  io::io_object_t get() const { return o_; }
  io::io_object_t* out() { return &o_; }
  explicit operator bool() const { return o_ != 0; }

 private:
  io::io_object_t o_;
};

// nullopt when the registry gives no ID; in service_for an entry without one then never matches
// the framebuffer's ID, which does have a value.
std::optional<uint64_t> entry_id(io::io_object_t entry) {
  uint64_t id = 0;
  if (io::IORegistryEntryGetRegistryEntryID(entry, &id) != io::kIOReturnSuccess) return std::nullopt;
  return id;
}

// An external AV service proxy: named exactly "DCPAVServiceProxy" with the
// text "External" under "Location".
bool is_external_proxy(io::io_object_t entry) {
  // The Location text is copied into 16 bytes, so a value longer than 15 bytes fails the copy and
  // the entry counts as not external.
  io::io_name_t name{};
  if (io::IORegistryEntryGetName(entry, name) != io::kIOReturnSuccess) return false;
  if (std::string(name) != "DCPAVServiceProxy") return false;
  const platform::cf::Owned<CFTypeRef> location(
      io::IORegistryEntryCreateCFProperty(entry, CFSTR("Location"), kCFAllocatorDefault, 0));
  if (!location) return false;
  char text[16] = {};
  return CFGetTypeID(location.get()) == CFStringGetTypeID() &&
         CFStringGetCString(static_cast<CFStringRef>(location.get()), text, sizeof text, kCFStringEncodingUTF8) &&
         std::string(text) == "External";
}

}  // namespace

std::mutex& LOCK = *new std::mutex;  // leaked: callers may run at exit

bool allowed(uint8_t code) { return std::find(ALLOWED.begin(), ALLOWED.end(), code) != ALLOWED.end(); }

std::array<uint8_t, 4> get_request(uint8_t code) {
  return {0x82, 0x01, code, static_cast<uint8_t>(kGetChecksumSeed ^ code)};
}

// Example: code 0x10 and value 300 (0x012C) give hi 01 and lo 2C, with checksum 0xB8 ^ 0x10 ^ 0x01
// ^ 0x2C = 0x85.
std::array<uint8_t, 6> set_request(uint8_t code, uint16_t value) {
  const auto hi = static_cast<uint8_t>(value >> 8);
  const auto lo = static_cast<uint8_t>(value & 0xFF);
  return {0x84, 0x03, code, hi, lo, static_cast<uint8_t>(kSetChecksumSeed ^ code ^ hi ^ lo)};
}

Result<Reading> parse_reply(uint8_t code, const uint8_t* bytes, size_t len) {
  // The opcode byte and the echoed code are checked before the result byte, so a reply to another
  // request reports no answer rather than unsupported. Max is bytes 6-7 and the value is bytes
  // 8-9: 00 64 00 32 gives max 100 and value 50.
  if (bytes && len >= 10 && bytes[2] == 0x02 && bytes[4] == code) {
    if (bytes[3] != 0) return Err("monitor does not support this DDC control");
    return Reading{static_cast<uint16_t>((bytes[8] << 8) | bytes[9]), static_cast<uint16_t>((bytes[6] << 8) | bytes[7])};
  }
  return Err(kNoAnswer);
}

Result<sys::AvService> service_for(uint32_t display) {
  auto location = sys::display_info(display).location;
  if (!location) return Err("display has no IORegistry location");
  const platform::cf::Owned<CFStringRef> path(
      CFStringCreateWithCString(kCFAllocatorDefault, location->c_str(), kCFStringEncodingUTF8));
  Object framebuffer(io::IORegistryEntryCopyFromPath(io::kIOMainPortDefault, path.get()));
  if (!framebuffer) return Err("framebuffer not found");
  auto framebuffer_id = entry_id(framebuffer.get());
  if (!framebuffer_id) return Err("framebuffer id unavailable");
  Object root(io::IORegistryGetRootEntry(io::kIOMainPortDefault));
  Object iterator;
  if (!root || io::IORegistryEntryCreateIterator(root.get(), io::kIOServicePlane, io::kIORegistryIterateRecursively,
                                                 iterator.out()) != io::kIOReturnSuccess) {
    return Err("IORegistry iteration failed");
  }
  // Only proxies between this display's framebuffer and the next framebuffer
  // belong to it; every framebuffer met sets the flag anew.
  bool matched = false;
  while (true) {
    // Each entry is released when its loop pass ends. A proxy that from_proxy turns down does not
    // stop the walk, so a later proxy under the same framebuffer may still serve.
    Object entry(io::IOIteratorNext(iterator.get()));
    if (!entry) break;
    if (io::IOObjectConformsTo(entry.get(), "IOMobileFramebuffer")) {
      matched = entry_id(entry.get()) == framebuffer_id;
    } else if (matched && is_external_proxy(entry.get())) {
      if (auto service = sys::AvService::from_proxy(entry.get())) return std::move(*service);
    }
  }
  return Err(kNoChannel);
}

Result<Reading> read(uint32_t display, uint8_t code) {
  if (!allowed(code)) return Err(kNotAllowed);
  std::lock_guard<std::mutex> hold(LOCK);
  auto service = TRY(service_for(display));
  const auto& api = sys::PRIVATE_API.get();
  clk::sleep_ms(10);
  if (!api.av_service_write_i2c) return Err(error::Error::not_available("IOAVServiceWriteI2C"));
  auto request = get_request(code);
  // A non-zero code from either I2C call is returned as an io error carrying that code, which ends
  // the transaction before parse_reply.
  if (auto rc = api.av_service_write_i2c(service.get(), kChipAddress, kDataAddress, request.data(), request.size()))
    return Err(error::Error::io(rc));
  clk::sleep_ms(50);
  if (!api.av_service_read_i2c) return Err(error::Error::not_available("IOAVServiceReadI2C"));
  std::array<uint8_t, kReplyLength> reply{};
  if (auto rc = api.av_service_read_i2c(service.get(), kChipAddress, kDataAddress, reply.data(), reply.size()))
    return Err(error::Error::io(rc));
  return parse_reply(code, reply.data(), reply.size());
}

Result<void> write_n(uint32_t display, uint8_t code, uint16_t value, uint8_t n) {
  if (!allowed(code)) return Err(kNotAllowed);
  std::lock_guard<std::mutex> hold(LOCK);
  auto service = TRY(service_for(display));
  const auto& api = sys::PRIVATE_API.get();
  // The datagram is built once, and the same bytes go out on each pass; the pause and the function
  // check repeat before every send.
  auto request = set_request(code, value);
  for (uint8_t i = 0; i < n; ++i) {
    clk::sleep_ms(10);
    if (!api.av_service_write_i2c) return Err(error::Error::not_available("IOAVServiceWriteI2C"));
    if (auto rc = api.av_service_write_i2c(service.get(), kChipAddress, kDataAddress, request.data(), request.size()))
      return Err(error::Error::io(rc));
  }
  return {};
}

}  // namespace ddc
