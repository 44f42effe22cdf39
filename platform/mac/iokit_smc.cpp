/*
 * Answers the AppleSMC user client. A program finds the service by matching "AppleSMC", opens a
 * connection, and sends 80-byte key records through IOConnectCallStructMethod with selector 2.
 * Each record's key name, command, size, type and data are checked against a key table built from
 * the shared smc_state: fan count and per-fan speeds, power, temperatures, key count, and extra
 * keys configured in the state. The reply is an 80-byte record with the result byte at offset 40.
 * Reads go through smc_state::look and writes through smc_state::update, so a write reaches the
 * state only after every check passes. Open connections and a capped call log live in process
 * memory under one mutex.
 */
#include "platform/mac/iokit_smc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/mac/iokit_matching.h"
#include "platform/mac/iokit_smc_testing.h"
#include "platform/sim/call_log.h"
#include "platform/sim/smc_state.h"

namespace platform::iokit_smc {
namespace {

using smc_state::State;

// The one handle IOServiceGetMatchingService gives out, and the only service IOServiceOpen
// accepts.
constexpr io_service_t kSmcService = 0x2a03;
constexpr size_t kLogCap = 1000;
// Byte size of every key record, both input and output.
constexpr size_t kRecord = 80;

// Connections are tracked per process only; handles count up from 0x3b07, and a closed handle is
// not handed out again.
struct Stub {
  std::mutex mu;
  std::set<io_connect_t> open;
  io_connect_t next = 0x3b07;
  CappedLog<Call> calls{kLogCap};
};

// Allocated once and never deleted, so the stub outlives static destruction.
Stub& stub() {
  static Stub* s = new Stub;
  return *s;
}

// ---- the record, as the SMC reads it ----

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A four-character code from its packed form (first character in the most
// significant byte).
std::string unpack(uint32_t code) {
  // Character i comes from the byte starting at bit 24 - 8i. For example, 0x464E756D unpacks to
  // "FNum"; in the record its bytes sit little-endian as 6D 75 4E 46.
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(code >> (24 - 8 * i));
  return s;
}

uint32_t pack(const std::string& s) {
  uint32_t v = 0;
  // Names shorter than four characters are padded with spaces, so "ui8" packs as "ui8 ";
  // characters past the fourth are ignored.
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(i < s.size() ? s[i] : ' ');
  return v;
}

// ---- values in the SMC's types ----

std::vector<uint8_t> big_endian(uint64_t v, size_t width) {
  std::vector<uint8_t> out(width);
  // Most significant byte first, keeping only the low `width` bytes: big_endian(0x1234, 2) gives
  // 12 34, and width 1 gives 34.
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return out;
}

uint64_t from_big_endian(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// Saturating conversion for the SMC's fixed-point and integer registers.
uint64_t saturate(double v, double max) {
  // NaN fails the comparison, so NaN and non-positive values give 0. Values above max become max,
  // and fractions are truncated: 12.9 in a ui8 becomes 12.
  if (!(v > 0)) return 0;
  return static_cast<uint64_t>(std::min(v, max));
}

// flt is a 4-byte float in this machine's byte order, clamped to about ±3e38, with non-finite
// values as 0. fpe2 is unsigned with two fraction bits, so 1200.5 gives 4802 = 12 C2. Any type not
// named here, ui32 included, is encoded as a 4-byte unsigned value.
std::vector<uint8_t> encode(const std::string& type, double v) {
  if (type == "flt ") {
    const float f = static_cast<float>(std::isfinite(v) ? std::clamp(v, -3.0e38, 3.0e38) : 0.0);
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &f, 4);
    return out;
  }
  if (type == "fpe2") return big_endian(saturate(v * 4, 65535), 2);
  if (type == "sp78") {
    // Rounded, not truncated, and clamped to int16 range before the two's-complement bytes are
    // taken: 45.5 gives 2D 80 and -10.25 gives -2624 = F5 C0.
    const double raw = std::isfinite(v) ? std::clamp(std::round(v * 256), -32768.0, 32767.0) : 0.0;
    return big_endian(static_cast<uint16_t>(static_cast<int16_t>(raw)), 2);
  }
  if (type == "ui8 ") return big_endian(saturate(v, 255), 1);
  if (type == "ui16") return big_endian(saturate(v, 65535), 2);
  return big_endian(saturate(v, 4294967295.0), 4);
}

std::optional<double> decode(const std::string& type, const std::vector<uint8_t>& b) {
  // The inverse of encode, but only for a known type whose byte count matches; any other pairing
  // gives nullopt. fpe2 12 C2 decodes to 1200.5, sp78 F5 C0 to -10.25.
  if (type == "flt " && b.size() == 4) {
    float f;
    std::memcpy(&f, b.data(), 4);
    return f;
  }
  if (type == "fpe2" && b.size() == 2) return static_cast<double>(from_big_endian(b)) / 4;
  if (type == "sp78" && b.size() == 2) return static_cast<int16_t>(from_big_endian(b)) / 256.0;
  if ((type == "ui8 " && b.size() == 1) || (type == "ui16" && b.size() == 2) || (type == "ui32" && b.size() == 4)) {
    return static_cast<double>(from_big_endian(b));
  }
  return std::nullopt;
}

// ---- the key table ----

enum class Role { Count, Actual, Min, Max, Target, Mode, Power, CpuTemp, GpuTemp, BatteryTemp, KeyCount, Extra };

// role picks where the value comes from; fan indexes s.fans for the per-fan roles; size is the
// byte count a read or write record must name.
struct Key {
  Role role;
  size_t fan = 0;
  std::string type;
  uint32_t size = 0;
  bool writable = false;
};

// ui8 is 1 byte, flt and ui32 are 4, and every other type is 2.
uint32_t type_size(const std::string& type) { return type == "ui8 " ? 1 : (type == "flt " || type == "ui32") ? 4 : 2; }

Key make(Role role, const std::string& type, bool writable = false, size_t fan = 0) {
  return Key{role, fan, type, type_size(type), writable};
}

std::optional<Key> find_key(const State& s, const std::string& name) {
  // Extra keys are looked up first, so an extra entry shadows a built-in name such as FNum.
  if (auto it = s.extra.find(name); it != s.extra.end()) {
    return Key{Role::Extra, 0, it->second.type, it->second.size, it->second.writable};
  }
  if (name == "FNum") return make(Role::Count, "ui8 ");
  if (name == "PSTR") return make(Role::Power, "flt ");
  if (name == "TC0P") return make(Role::CpuTemp, "sp78");
  if (name == "TG0P") return make(Role::GpuTemp, "sp78");
  if (name == "TB0T") return make(Role::BatteryTemp, "sp78");
  if (name == "#KEY") return make(Role::KeyCount, "ui32");
  // Fan keys are F, a digit, then a suffix, so only fans 0 to 9 can be named; a digit at or past
  // the fan count is not found. Speed keys use the state's fan_type, and the mode key's suffix is
  // whatever s.mode_key holds.
  if (name.size() == 4 && name[0] == 'F' && name[1] >= '0' && name[1] <= '9') {
    const auto fan = static_cast<size_t>(name[1] - '0');
    if (fan >= s.fans.size()) return std::nullopt;
    const std::string suffix = name.substr(2);
    if (suffix == "Ac") return make(Role::Actual, s.fan_type, false, fan);
    if (suffix == "Mn") return make(Role::Min, s.fan_type, false, fan);
    if (suffix == "Mx") return make(Role::Max, s.fan_type, false, fan);
    if (suffix == "Tg") return make(Role::Target, s.fan_type, true, fan);
    if (suffix == s.mode_key) return make(Role::Mode, "ui8 ", true, fan);
  }
  return std::nullopt;
}

double battery_celsius(const State& s) {
  // Takes the first sensor whose name contains "batter" in any case, so "Battery 1" matches; with
  // no such sensor the reading is 0.
  for (const auto& x : s.sensors) {
    std::string lower = x.name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("batter") != std::string::npos) return x.celsius;
  }
  return 0;
}

std::vector<uint8_t> value_of(const State& s, const Key& k, const std::string& name) {
  switch (k.role) {
    // Extra keys return their stored bytes unchanged, whatever their length; answer pads or cuts
    // them to the requested size.
    case Role::Extra: return s.extra.at(name).bytes;
    case Role::Count: return encode(k.type, static_cast<double>(s.fans.size()));
    case Role::Actual: return encode(k.type, s.fans[k.fan].actual);
    case Role::Min: return encode(k.type, s.fans[k.fan].min);
    case Role::Max: return encode(k.type, s.fans[k.fan].max);
    case Role::Target: return encode(k.type, s.fans[k.fan].target);
    case Role::Mode: return encode(k.type, s.fans[k.fan].forced ? 1 : 0);
    case Role::Power: return encode(k.type, smc_state::system_watts(s));
    case Role::CpuTemp: return encode(k.type, smc_state::hottest(s, "cpu").value_or(0));
    case Role::GpuTemp: return encode(k.type, smc_state::hottest(s, "gpu").value_or(0));
    case Role::BatteryTemp: return encode(k.type, battery_celsius(s));
    // Six fixed keys, five per fan, plus the extra keys: 2 fans and 3 extras give 19.
    case Role::KeyCount: return encode(k.type, static_cast<double>(6 + 5 * s.fans.size() + s.extra.size()));
  }
  return {};
}

// Applies a write; the SMC's result byte.
uint8_t write_key(State& s, const Key& k, const std::string& name, const std::vector<uint8_t>& bytes) {
  if (!k.writable) return kSMCKeyNotWritable;
  if (k.role == Role::Extra) {
    // Extra keys keep the raw bytes without decoding them.
    s.extra[name].bytes = bytes;
    return 0;
  }
  const auto v = decode(k.type, bytes);
  if (!v) return kSMCBadArgument;
  auto& fan = s.fans[k.fan];
  if (k.role == Role::Mode) {
    // The mode key accepts exactly 0 or 1.
    if (*v != 0 && *v != 1) return kSMCBadArgument;
    fan.forced = *v == 1;
    return 0;
  }
  // Only target keys reach here, the one other writable built-in key. Negative or non-finite
  // speeds are refused, and the value is stored without comparing it to the fan's min or max.
  if (!std::isfinite(*v) || *v < 0) return kSMCBadArgument;
  fan.target = *v;
  return 0;
}

// Command byte at offset 42: 9 asks for a key's info, 5 reads its value, 6 writes it.
constexpr uint8_t kWriteCommand = 6;

// A write the record asks for, checked against the key.
struct PendingWrite {
  Key key;
  std::string name;
  std::vector<uint8_t> bytes;
};

// Answers one record; the SMC's result byte. A write that passes the checks
// is left in `write` for the caller to apply; nothing else changes `s`.
uint8_t answer(const State& s, const uint8_t* in, uint8_t* out, std::optional<PendingWrite>& write) {
  // The key name is the little-endian word at offset 0; the reply echoes it first, whatever the
  // outcome.
  const std::string name = unpack(le32(in));
  const uint8_t command = in[42];
  const uint32_t size = le32(in + 28);
  put_le32(out, le32(in));
  // A refusal configured for the name answers its code before the command or even the key's
  // existence is checked.
  if (auto it = s.refusals.find(name); it != s.refusals.end()) return it->second;
  if (command != 9 && command != 5 && command != kWriteCommand) return kSMCBadCommand;
  const auto key = find_key(s, name);
  if (!key) return kSMCKeyNotFound;
  if (command == 9) {
    put_le32(out + 28, key->size);
    put_le32(out + 32, pack(key->type));
    // Attribute byte: 0x80 always, plus 0x40 for a writable key, so a target key reports C0.
    out[36] = static_cast<uint8_t>(0x80 | (key->writable ? 0x40 : 0));
    return 0;
  }
  // Reads and writes must name the key's exact size: reading the 2-byte fan speed with size 4
  // gives kSMCKeySizeMismatch. Info requests skip this check.
  if (size != key->size) return kSMCKeySizeMismatch;
  if (command == 5) {
    auto value = value_of(s, *key, name);
    // At most 32 data bytes fit in the record; a stored extra value shorter than size is
    // zero-padded.
    value.resize(std::min<size_t>(32, size), 0);
    std::memcpy(out + 48, value.data(), value.size());
    return 0;
  }
  // A write must also carry the key's own type at offset 32 and at most 32 bytes, or it gets
  // kSMCKeySizeMismatch too.
  if (size > 32 || unpack(le32(in + 32)) != key->type) return kSMCKeySizeMismatch;
  write = PendingWrite{*key, name, std::vector<uint8_t>(in + 48, in + 48 + size)};
  return 0;
}

// The IOKit code a key is switched to fail every call with, if any.
std::optional<kern_return_t> call_error(const State& s, const uint8_t* in) {
  // Matched by the record's key name alone, before any other field is checked.
  auto it = s.call_errors.find(unpack(le32(in)));
  if (it == s.call_errors.end()) return std::nullopt;
  return it->second;
}

kern_return_t call(io_connect_t connect, uint32_t selector, const void* input, size_t input_size, void* output,
                   size_t* output_size) {
  {
    Stub& st = stub();
    std::lock_guard<std::mutex> g(st.mu);
    // The stub lock is released before smc_state is touched, so it is never held at the same time
    // as smc_state's lock.
    if (!st.open.count(connect)) return kIOReturnNotOpen;
  }
  // Checked only after the handle, so a closed handle gives kIOReturnNotOpen even with bad
  // arguments.
  if (selector != 2 || !input || input_size != kRecord || !output || !output_size || *output_size < kRecord) {
    return kIOReturnBadArgument;
  }
  const auto* in = static_cast<const uint8_t*>(input);
  // Zeroed, so fields the answer does not set come back as 0; a key switched to kIOReturnSuccess
  // gets this all-zero record.
  uint8_t out[kRecord] = {};
  std::optional<kern_return_t> rc;
  if (in[42] != kWriteCommand) {
    // Reading needs no file lock and saves nothing.
    smc_state::look([&](const State& s) {
      rc = call_error(s, in);
      std::optional<PendingWrite> none;
      if (!rc) out[40] = answer(s, in, out, none);
    });
  } else {
    const bool kept = smc_state::update([&](State& s) {
      rc = call_error(s, in);
      if (rc) return false;
      std::optional<PendingWrite> write;
      // out[40] first holds answer's result, then write_key's, so the reply reports whichever
      // check refused.
      out[40] = answer(s, in, out, write);
      if (!write) return false;
      out[40] = write_key(s, write->key, write->name, write->bytes);
      if (out[40] != 0) return false;
      // Each accepted write is recorded with its key name, bytes and the clock's count.
      s.writes.push_back({write->name, write->bytes, clock::now().count()});
      return true;
    });
    // A write the machine could not keep is no write: the caller hears so.
    if (!kept && !rc) return kIOReturnError;
  }
  // A switched code other than success replaces the whole answer; output and *output_size are left
  // untouched on every failure.
  if (rc && *rc != kIOReturnSuccess) return *rc;
  std::memcpy(output, out, kRecord);
  *output_size = kRecord;
  return kIOReturnSuccess;
}

}  // namespace

CFMutableDictionaryRef IOServiceMatching(const char* name) { return iokit_matching::make(name); }

// Consumes `matching`. Only "AppleSMC" finds the service, and only while the state does not mark
// it absent; 0 means not found.
io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
  const std::string wanted = iokit_matching::take_class(matching);
  if (wanted != "AppleSMC") return 0;
  bool missing = false;
  smc_state::look([&](const State& s) { missing = s.no_service; });
  return missing ? 0 : kSmcService;
}

kern_return_t IOServiceOpen(io_service_t service, mach_port_t owning_task, uint32_t type, io_connect_t* connect) {
  // Accepts only the SMC service, the calling task, type 0 and a non-null connect.
  if (service != kSmcService || owning_task != mach_task_self() || type != 0 || !connect) return kIOReturnBadArgument;
  bool refused = false;
  smc_state::look([&](const State& s) { refused = s.open_refused; });
  // Refused before a handle is taken, so no handle number is used up.
  if (refused) return kIOReturnNotPermitted;
  Stub& st = stub();
  std::lock_guard<std::mutex> g(st.mu);
  *connect = st.next++;
  st.open.insert(*connect);
  return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  Stub& st = stub();
  std::lock_guard<std::mutex> g(st.mu);
  // Closing an unknown or already closed handle gives kIOReturnNotOpen.
  return st.open.erase(connect) ? kIOReturnSuccess : kIOReturnNotOpen;
}

// Nothing is tracked, so releasing any non-zero object succeeds, however often it is repeated.
kern_return_t IOObjectRelease(io_object_t object) { return object ? kIOReturnSuccess : kIOReturnBadArgument; }

kern_return_t IOConnectCallStructMethod(io_connect_t connect, uint32_t selector, const void* input,
                                        size_t input_size, void* output, size_t* output_size) {
  // Every call is logged, refused ones too: up to 80 input bytes, and the output only on success,
  // when the output buffer is known to hold a full record.
  Call entry;
  entry.selector = selector;
  entry.at = clock::now();
  if (input) std::memcpy(entry.input.data(), input, std::min(input_size, kRecord));
  entry.result = call(connect, selector, input, input_size, output, output_size);
  if (entry.result == kIOReturnSuccess) std::memcpy(entry.output.data(), output, kRecord);
  stub().calls.add(entry);
  return entry.result;
}

std::vector<Call> calls() { return stub().calls.entries(); }

void clear_calls() { stub().calls.clear(); }

}  // namespace platform::iokit_smc
