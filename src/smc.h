// SMC access: the System Management Controller's keys as numbers.
//
// The SMC keeps fan speeds, fan limits, fan targets, fan modes and a few
// power figures under four-character keys ("F0Ac", "FNum", "PSTR"). Each
// process holds one connection to the AppleSMC user client, opened on first
// use and never closed. On top of it:
//
//   read("F0Ac")           the key decoded by its data type, as a double;
//                          nothing when the key is not four bytes, the SMC is
//                          not open, or the SMC does not answer it
//   write("F0Tg", 2400)    encodes the value in the key's own type; an error
//                          code on failure (see write())
//   fans()                 the fans "FNum" announces (at most four), each
//                          with its speed, limits and target
//
// Every call exchanges one 80-byte KeyData record (to_bytes / from_bytes)
// with the user client; reads and writes take two calls each (key info,
// then the value), under one process-wide lock so that no other thread's
// call comes in between. Nothing is cached. Only the root fan-helper daemon
// writes; the application only reads.
//
// Data types (the value bytes, the decoded number):
//   "fpe2"  u16 big-endian / 4          "ui8 "  u8
//   "sp78"  i16 big-endian / 256        "ui16"  u16 big-endian
//   "flt "  f32 in native byte order    "ui32"  u32 big-endian
// Only "flt ", "ui16" and "ui8 " can be written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace smc {

// A four-character code packed into a u32, first character in the most
// significant byte ("F0Ac" is 0x46304163). Codes of another length give 0.
uint32_t pack(std::string_view code);

// The record exchanged with the user client, both ways. All integers are
// little-endian in the 80 bytes; the program zero-fills it and sets only the
// key, the command, and for reads and writes the data size (writes also the
// data type and the value bytes).
struct KeyData {
  uint32_t key = 0;              // offset 0
  uint8_t vers_major = 0;        // 4
  uint8_t vers_minor = 0;        // 5
  uint8_t vers_build = 0;        // 6
  uint8_t vers_reserved = 0;     // 7
  uint16_t vers_release = 0;     // 8 (2 bytes of padding follow)
  uint16_t limit_version = 0;    // 12
  uint16_t limit_length = 0;     // 14
  uint32_t cpu_plimit = 0;       // 16
  uint32_t gpu_plimit = 0;       // 20
  uint32_t mem_plimit = 0;       // 24
  uint32_t data_size = 0;        // 28
  uint32_t data_type = 0;        // 32
  uint8_t data_attributes = 0;   // 36 (3 bytes of padding follow)
  uint8_t result = 0;            // 40: 0 success, else the SMC's refusal code
  uint8_t status = 0;            // 41
  uint8_t command = 0;           // 42 (1 byte of padding follows)
  uint32_t data32 = 0;           // 44
  std::array<uint8_t, 32> bytes{};  // 48

  std::array<uint8_t, 80> to_bytes() const;
  static KeyData from_bytes(const std::array<uint8_t, 80>& raw);
};

inline constexpr uint8_t kCmdReadKeyInfo = 9;
inline constexpr uint8_t kCmdReadBytes = 5;
inline constexpr uint8_t kCmdWriteBytes = 6;
inline constexpr uint32_t kSelector = 2;

// Decodes the first `size` of `bytes` as `type` (see the table above);
// nothing for another type or fewer bytes than the type needs.
std::optional<double> decode(uint32_t type, std::span<const uint8_t> bytes, uint32_t size);
// Encodes `value` for writing: "flt " as a 32-bit float (finite and in the
// float's range), "ui16" 0..65535 and "ui8 " 0..255 truncated toward zero;
// nothing for any other type or value.
std::optional<std::vector<uint8_t>> encode(uint32_t type, double value);

// The process-wide connection.
struct Connection {
  bool opened = false;
  std::mutex lock;               // the SMC lock: one read or write at a time
  uint32_t handle = 0;           // io_connect_t
};
// Opens the connection on first use (once per process; a failure is final)
// and returns it.
Connection& open();

std::optional<double> read(std::string_view key);

// Error codes of write(): 0 for a key that is not four bytes, an SMC that is
// not open, or a value the key's type cannot hold (or whose encoded length
// is not the key's size); the IOKit return code of a call that failed;
// 0x10000 | result byte when the SMC refused.
using WriteResult = std::expected<void, uint32_t>;
WriteResult write(std::string_view key, double value);

struct Fan {
  double rpm = 0;                // "F{i}Ac"
  std::optional<double> min;     // "F{i}Mn"
  std::optional<double> max;     // "F{i}Mx"
  std::optional<double> target;  // "F{i}Tg"
};

// The number of fans "FNum" announces: truncated toward zero and clamped to
// 0..4; 0 when unreadable or not a finite number.
uint32_t fan_count();
// Fan `index`; nothing when its speed cannot be read.
std::optional<Fan> read_fan(uint32_t index);
// Every fan of fan_count() whose speed can be read, in index order.
std::vector<Fan> fans();

}  // namespace smc
