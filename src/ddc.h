// DDC/CI: reading and setting one VCP control of an external monitor.
//
// Every operation finds the display's I2C channel afresh (no cache): the
// display's registry location names its framebuffer; walking the IOService
// plane from the root, the first "DCPAVServiceProxy" with Location
// "External" that comes after that framebuffer and before the next one is
// the channel. One transaction uses it, then it is released.
//
// Only these VCP codes are ever sent; anything else fails with
// "VCP code not allowed" before the bus is touched:
//   0x10 luminance  0x12 contrast  0x14 colour preset
//   0x16/0x18/0x1A red/green/blue gain  0x60 input source  0xD6 power mode
//
// Datagrams (the 0x6E address byte and the 0x51 sub-address are not in the
// buffer, but enter the checksum):
//   get request  82 01 code chk            chk = 0xBC ^ code
//   set request  84 03 code hi lo chk      chk = 0xB8 ^ code ^ hi ^ lo
//   reply        src len 02 result code type maxHi maxLo curHi curLo chk x
//
// Timing, all with LOCK held (so at most one transaction is on the wire in
// the process): a read sleeps 10 ms, sends the request, sleeps 50 ms and
// reads 12 bytes; a write of n datagrams sleeps 10 ms before each, with no
// pause after the last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "error.h"
#include "sys.h"

namespace ddc {

struct Reading {
  uint16_t value = 0;  // the control's current value
  uint16_t max = 0;    // the maximum the monitor reports
  bool operator==(const Reading&) const = default;
};

// The codes the program may send.
constexpr std::array<uint8_t, 8> ALLOWED = {0x10, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x60, 0xD6};
bool allowed(uint8_t code);

// Held for a whole transaction, from before the channel lookup to after the
// channel's release.
extern std::mutex& LOCK;

// The datagrams, checksum included.
std::array<uint8_t, 4> get_request(uint8_t code);
std::array<uint8_t, 6> set_request(uint8_t code, uint16_t value);

// Checks a get reply for `code`: "monitor does not support this DDC control"
// for a non-zero result code, "monitor did not answer DDC (unsupported or
// busy)" for anything that is not a reply to this code (too short, another
// opcode or code, an untouched zero buffer).
Result<Reading> parse_reply(uint8_t code, const uint8_t* bytes, size_t len);

// The display's DDC channel. Errors: "display has no IORegistry location",
// "framebuffer not found", "framebuffer id unavailable", "IORegistry
// iteration failed", "no DDC channel for this display (built-in, virtual or
// not connected over DP/HDMI/USB-C)".
Result<sys::AvService> service_for(uint32_t display);

// One get-VCP transaction. No retry here; callers that want one retry.
Result<Reading> read(uint32_t display, uint8_t code);

// One set-VCP transaction sending the same datagram n times (n = 0 looks the
// channel up and sends nothing). A failed send stops at once; earlier sends
// stay sent.
Result<void> write_n(uint32_t display, uint8_t code, uint16_t value, uint8_t n);

}  // namespace ddc
