/*
 * Talks to the SMC through one lazily opened IOKit connection. open() makes it once; read() and
 * write() each hold its lock across a key-info call and a value call, both through call(), which
 * turns a KeyData into its 80-byte record and parses the reply. decode() and encode() convert
 * value bytes to doubles and back by the type that key info reports. fans() builds on read()
 * through fan_count() and read_fan().
 */
#include "smc.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/mac/iokit_smc.h"

namespace smc {
namespace {

namespace io = platform::iokit_smc;

// Copies go through memcpy in native byte order, so the record's odd offsets need no alignment.
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Folds bytes most significant first: 0x01 0x2C gives 0x012C, 300. Callers pass at most four
// bytes, so the u64 cannot overflow.
uint64_t big_endian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// One call: the input record in, the output record back. The IOKit return
// code; `out` is valid only on success.
int32_t call(uint32_t handle, const KeyData& in, KeyData& out) {
  const auto raw_in = in.to_bytes();
  // The reply buffer starts zero-filled, and out_size starts as its full capacity.
  std::array<uint8_t, 80> raw_out{};
  size_t out_size = raw_out.size();
  const int32_t rc =
      io::IOConnectCallStructMethod(handle, kSelector, raw_in.data(), raw_in.size(), raw_out.data(), &out_size);
  // The reply is parsed even when rc reports failure, which is why callers must check rc before
  // touching out.
  out = KeyData::from_bytes(raw_out);
  return rc;
}

// The key-info call; its output, or the failure as a write() error code.
std::expected<KeyData, uint32_t> key_info(uint32_t handle, uint32_t key) {
  KeyData in;
  in.key = key;
  in.command = kCmdReadKeyInfo;
  KeyData out;
  const int32_t rc = call(handle, in, out);
  if (rc != io::kIOReturnSuccess) return std::unexpected(static_cast<uint32_t>(rc));
  // An SMC refusal is tagged with 0x10000, so a result byte of 1 becomes 0x10001, apart from the
  // IOKit codes returned as they are.
  if (out.result != 0) return std::unexpected(0x10000u | out.result);
  return out;
}

constexpr uint32_t kFpe2 = 0x66706532;  // "fpe2"
constexpr uint32_t kSp78 = 0x73703738;  // "sp78"
constexpr uint32_t kUi8 = 0x75693820;   // "ui8 "
constexpr uint32_t kUi16 = 0x75693136;  // "ui16"
constexpr uint32_t kUi32 = 0x75693332;  // "ui32"
constexpr uint32_t kFlt = 0x666c7420;   // "flt "

// Index 0 with "Ac" gives "F0Ac"; an index of 10 or more gives five characters, which read()
// rejects.
std::string fan_key(uint32_t index, const char* suffix) { return "F" + std::to_string(index) + suffix; }

}  // namespace

uint32_t pack(std::string_view code) {
  if (code.size() != 4) return 0;
  uint32_t v = 0;
  for (char c : code) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

// Fields land at the header's fixed offsets; the padding bytes 10-11, 37-39 and 43 stay zero from
// the value-initialised array.
std::array<uint8_t, 80> KeyData::to_bytes() const {
  std::array<uint8_t, 80> r{};
  uint8_t* p = r.data();
  put32(p + 0, key);
  p[4] = vers_major;
  p[5] = vers_minor;
  p[6] = vers_build;
  p[7] = vers_reserved;
  put16(p + 8, vers_release);
  put16(p + 12, limit_version);
  put16(p + 14, limit_length);
  put32(p + 16, cpu_plimit);
  put32(p + 20, gpu_plimit);
  put32(p + 24, mem_plimit);
  put32(p + 28, data_size);
  put32(p + 32, data_type);
  p[36] = data_attributes;
  p[40] = result;
  p[41] = status;
  p[42] = command;
  put32(p + 44, data32);
  std::memcpy(p + 48, bytes.data(), bytes.size());
  return r;
}

KeyData KeyData::from_bytes(const std::array<uint8_t, 80>& raw) {
  const uint8_t* p = raw.data();
  KeyData d;
  d.key = get32(p + 0);
  d.vers_major = p[4];
  d.vers_minor = p[5];
  d.vers_build = p[6];
  d.vers_reserved = p[7];
  d.vers_release = get16(p + 8);
  d.limit_version = get16(p + 12);
  d.limit_length = get16(p + 14);
  d.cpu_plimit = get32(p + 16);
  d.gpu_plimit = get32(p + 20);
  d.mem_plimit = get32(p + 24);
  d.data_size = get32(p + 28);
  d.data_type = get32(p + 32);
  d.data_attributes = p[36];
  d.result = p[40];
  d.status = p[41];
  d.command = p[42];
  d.data32 = get32(p + 44);
  std::memcpy(d.bytes.data(), p + 48, d.bytes.size());
  return d;
}

std::optional<double> decode(uint32_t type, std::span<const uint8_t> bytes, uint32_t size) {
  // Only min(size, bytes.size()) bytes count, so a reported size beyond the 32-byte buffer cannot
  // read past it; need() checks against this trimmed length.
  const auto have = bytes.first(std::min<size_t>(size, bytes.size()));
  auto need = [&](size_t n) { return have.size() >= n; };
  switch (type) {
    case kFpe2:
      if (!need(2)) return std::nullopt;
      // The bytes 0x25 0x80 are 9600, and 9600 / 4 gives 2400.
      return static_cast<double>(big_endian(have.first(2))) / 4.0;
    case kSp78:
      if (!need(2)) return std::nullopt;
      // The cast to int16_t makes the top bit a sign: 0xFF 0x80 is -128, giving -0.5.
      return static_cast<double>(static_cast<int16_t>(big_endian(have.first(2)))) / 256.0;
    case kUi8:
      if (!need(1)) return std::nullopt;
      return static_cast<double>(have[0]);
    case kUi16:
      if (!need(2)) return std::nullopt;
      return static_cast<double>(big_endian(have.first(2)));
    case kUi32:
      if (!need(4)) return std::nullopt;
      return static_cast<double>(big_endian(have.first(4)));
    case kFlt: {
      if (!need(4)) return std::nullopt;
      float f;
      // The float is copied as is, in native byte order, unlike the big-endian integer types.
      std::memcpy(&f, have.data(), 4);
      return static_cast<double>(f);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> encode(uint32_t type, double value) {
  switch (type) {
    case kFlt: {
      // A NaN or infinite target would reach the fan; a value beyond the
      // float's range cannot be converted at all.
      if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        return std::nullopt;
      }
      const float f = static_cast<float>(value);
      std::vector<uint8_t> out(4);
      std::memcpy(out.data(), &f, 4);
      return out;
    }
    case kUi16: {
      // Written as a negated range test so that a NaN fails it too. For example, 2400.7 truncates
      // to 2400 and is sent as 0x09 0x60.
      if (!(value >= 0 && value <= 65535)) return std::nullopt;
      const auto v = static_cast<uint16_t>(value);
      return std::vector<uint8_t>{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
    }
    case kUi8:
      if (!(value >= 0 && value <= 255)) return std::nullopt;
      return std::vector<uint8_t>{static_cast<uint8_t>(value)};
    default:
      return std::nullopt;
  }
}

Connection& open() {
  // Leaked: the sampler and the daemon's threads may still use it at exit.
  static Connection* conn = [] {
    auto* c = new Connection;
    io::io_service_t service =
        io::IOServiceGetMatchingService(io::kIOMainPortDefault, io::IOServiceMatching("AppleSMC"));
    // Without an AppleSMC service the connection stays unopened for the rest of the process, since
    // this lambda runs only once.
    if (service == 0) return c;
    io::io_connect_t handle = 0;
    if (io::IOServiceOpen(service, io::mach_task_self(), 0, &handle) == io::kIOReturnSuccess) {
      c->handle = handle;
      c->opened = true;
    }
    return c;
  }();
  return *conn;
}

std::optional<double> read(std::string_view key) {
  if (key.size() != 4) return std::nullopt;
  Connection& c = open();
  if (!c.opened) return std::nullopt;
  // The lock spans both calls, so no other thread's call comes between the key info and the value
  // read.
  std::lock_guard<std::mutex> g(c.lock);
  auto info = key_info(c.handle, pack(key));
  if (!info) return std::nullopt;
  const uint32_t size = info->data_size;
  const uint32_t type = info->data_type;
  // A size of zero leaves nothing to decode, and one above 32 would not fit KeyData::bytes.
  if (size < 1 || size > 32) return std::nullopt;
  KeyData in;
  in.key = pack(key);
  in.data_size = size;
  in.command = kCmdReadBytes;
  KeyData out;
  if (call(c.handle, in, out) != io::kIOReturnSuccess || out.result != 0) return std::nullopt;
  return decode(type, out.bytes, size);
}

WriteResult write(std::string_view key, double value) {
  if (key.size() != 4) return std::unexpected(0u);
  Connection& c = open();
  if (!c.opened) return std::unexpected(0u);
  std::lock_guard<std::mutex> g(c.lock);
  auto info = key_info(c.handle, pack(key));
  if (!info) return std::unexpected(info.error());
  auto encoded = encode(info->data_type, value);
  // The encoded length must match the key's size exactly: a "ui8 " key reporting size 2 is refused
  // with 0, not padded.
  if (!encoded || encoded->size() != info->data_size) return std::unexpected(0u);
  KeyData in;
  in.key = pack(key);
  in.data_size = info->data_size;
  in.data_type = info->data_type;
  in.command = kCmdWriteBytes;
  std::memcpy(in.bytes.data(), encoded->data(), encoded->size());
  KeyData out;
  const int32_t rc = call(c.handle, in, out);
  if (rc != io::kIOReturnSuccess) return std::unexpected(static_cast<uint32_t>(rc));
  if (out.result != 0) return std::unexpected(0x10000u | out.result);
  return {};
}

uint32_t fan_count() {
  const double n = read("FNum").value_or(0);
  // A garbage count (NaN, infinite) must never reach the integer conversion.
  if (!std::isfinite(n) || n <= 0) return 0;
  // Clamped to four and truncated: 2.9 gives 2, 7 gives 4.
  return n >= 4 ? 4 : static_cast<uint32_t>(n);
}

std::optional<Fan> read_fan(uint32_t index) {
  auto rpm = read(fan_key(index, "Ac"));
  if (!rpm) return std::nullopt;
  // Only the speed is required; min, max and target stay empty when their keys cannot be read.
  // Each read takes the lock on its own, so the values are not one snapshot.
  return Fan{*rpm, read(fan_key(index, "Mn")), read(fan_key(index, "Mx")), read(fan_key(index, "Tg"))};
}

std::vector<Fan> fans() {
  std::vector<Fan> out;
  const uint32_t n = fan_count();
  for (uint32_t i = 0; i < n; ++i) {
    // A fan whose speed cannot be read is skipped, so a fan's position in the result can differ
    // from its SMC index.
    if (auto fan = read_fan(i)) out.push_back(*fan);
  }
  return out;
}

}  // namespace smc
