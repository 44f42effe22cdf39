/*
 * Answers CoreAudio property calls from a JSON description of the audio devices, kept in
 * machine.json's "audio" section with a one-device default. Each call locks State, reloads the
 * section, logs itself, then checks in turn: null arguments, a switched-on failure for that call
 * and selector, whether the object has the property, and for writes whether it is settable. Reads
 * copy a four-byte value or hand out a new CFString name. Writes change one field of one device
 * inside machine.json and reload, so the value lasts beyond the process.
 */
#include "platform/mac/core_audio.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "platform/mac/core_audio_testing.h"
#include "platform/sim/call_log.h"
#include "platform/sim/sim.h"

namespace platform::core_audio {
namespace {

using Json = nlohmann::ordered_json;

// These names appear both in the log lines and in the failure-switch keys.
constexpr const char* kGet = "AudioObjectGetPropertyData";
constexpr const char* kSet = "AudioObjectSetPropertyData";
constexpr const char* kSettable = "AudioObjectIsPropertySettable";

// A scripted answer: the status, or with a size a short successful read.
struct Failure {
  OSStatus status;
  std::optional<uint32_t> size;
};

// audio mirrors machine.json as last loaded; mu guards it along with the log and the failure
// switches.
struct State {
  std::mutex mu;
  Json audio;
  CallLog log;
  FailureSwitches<Failure> failures;
};

State& state_ref() {
  static State* s = new State;
  return *s;
}

Json default_audio() {
  return {{"default_output", 73},
          {"devices",
           Json::array({{{"id", 73},
                         {"name", "Built-in Speakers"},
                         {"transport", "bltn"},
                         {"data_source", "ispk"},
                         {"volume", 0.5},
                         {"volume_settable", true},
                         {"muted", false},
                         {"mute_settable", true}}})}};
}

// Brings the devices up to machine.json as it is now (another process may
// have changed the volume or mute); a look costs one stat() while the file
// is unchanged.
void seed_locked(State& s) {
  // default_audio() is passed as the default for the section.
  s.audio = machine_section("audio", default_audio());
  // A non-object value becomes an empty object, so the lookups below find no devices.
  if (!s.audio.is_object()) s.audio = Json::object();
}

std::string address_text(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  // The object, then selector and scope as four-character text and the element. A null address
  // logs as the object followed by ", null".
  if (!a) return std::to_string(object) + ", null";
  return std::to_string(object) + ", '" + fourcc_text(a->mSelector) + "', '" + fourcc_text(a->mScope) + "', " +
         std::to_string(a->mElement);
}

// Example key: "AudioObjectGetPropertyData " followed by the selector's four characters, which is
// the form fail() registers under.
std::string switch_key(const std::string& call, AudioObjectPropertySelector selector) {
  return call + " " + fourcc_text(selector);
}

std::optional<Failure> take_failure(State& s, const char* call, AudioObjectPropertySelector selector) {
  return s.failures.take(switch_key(call, selector));
}

Json* device_in(Json& audio, AudioObjectID id) {
  // The system object and the unknown id are never devices.
  if (id == kAudioObjectSystemObject || id == kAudioObjectUnknown || !audio.is_object()) return nullptr;
  auto devices = audio.find("devices");
  if (devices == audio.end() || !devices->is_array()) return nullptr;
  for (Json& d : *devices) {
    // The first device whose "id" matches wins; a device with no "id" counts as 0.
    if (d.is_object() && d.value("id", 0u) == id) return &d;
  }
  return nullptr;
}

Json* device_locked(State& s, AudioObjectID id) { return device_in(s.audio, id); }

uint32_t code_of(const Json& v) {
  // Anything that is not a four-character string gives 0.
  if (!v.is_string()) return 0;
  const std::string t = v.get<std::string>();
  if (t.size() != 4) return 0;
  char c[5] = {t[0], t[1], t[2], t[3], 0};
  return fourcc(c);
}

// The one scope each property answers in.
AudioObjectPropertyScope scope_of(AudioObjectPropertySelector selector) {
  if (selector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume || selector == kAudioDevicePropertyMute ||
      selector == kAudioDevicePropertyDataSource) {
    return kAudioDevicePropertyScopeOutput;
  }
  return kAudioObjectPropertyScopeGlobal;
}

// Whether `object` has the property at `a` (false for bad objects too).
bool has_locked(State& s, AudioObjectID object, const AudioObjectPropertyAddress* a) {
  // The address must use the main element and the one scope scope_of gives; any other address is
  // absent.
  if (!a || a->mElement != kAudioObjectPropertyElementMain || a->mScope != scope_of(a->mSelector)) return false;
  // The system object has only the default output device.
  if (object == kAudioObjectSystemObject) return a->mSelector == kAudioHardwarePropertyDefaultOutputDevice;
  const Json* d = device_locked(s, object);
  if (!d) return false;
  switch (a->mSelector) {
    case kAudioHardwareServiceDeviceProperty_VirtualMainVolume:
      return d->contains("volume") && (*d)["volume"].is_number();
    case kAudioDevicePropertyMute:
      return d->contains("muted") && (*d)["muted"].is_boolean();
    case kAudioObjectPropertyName:
      return d->contains("name") && (*d)["name"].is_string();
    case kAudioDevicePropertyTransportType:
      // Every device has a transport type; a missing or malformed one reads as 0 through code_of.
      return true;
    case kAudioDevicePropertyDataSource:
      return d->contains("data_source") && (*d)["data_source"].is_string();
    default:
      return false;
  }
}

bool settable_locked(State& s, AudioObjectID object, const AudioObjectPropertyAddress* a) {
  const Json* d = device_locked(s, object);
  if (!d || !has_locked(s, object, a)) return false;
  // A missing settable flag counts as settable. Name, transport and data source are never
  // settable.
  if (a->mSelector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume) return d->value("volume_settable", true);
  if (a->mSelector == kAudioDevicePropertyMute) return d->value("mute_settable", true);
  return false;
}

OSStatus missing_status(State& s, AudioObjectID object) {
  // Gives an unknown-property error for the system object or a known device, and a bad-object
  // error for any other id.
  return object == kAudioObjectSystemObject || device_locked(s, object) ? kAudioHardwareUnknownPropertyError
                                                                        : kAudioHardwareBadObjectError;
}

std::string float_text(float v) {
  char buf[32];
  // to_chars gives the shortest text that reads back as the same float, so 0.3f prints as 0.3, not
  // 0.30000001.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string fourcc_text(uint32_t code) {
  std::string out(4, ' ');
  // Most significant byte first, so the code built from "abcd" prints as "abcd" again.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return out;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* out_settable) {
  State& s = state_ref();
  std::lock_guard<std::mutex> g(s.mu);
  seed_locked(s);
  s.log.add(std::string(kSettable) + "(" + address_text(object, address) + ")");
  // Null arguments are refused before any failure switch is used up or the object is looked up.
  if (!address || !out_settable) return kAudioHardwareIllegalOperationError;
  if (auto f = take_failure(s, kSettable, address->mSelector)) return f->status;
  if (!has_locked(s, object, address)) return missing_status(s, object);
  *out_settable = settable_locked(s, object, address) ? 1 : 0;
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, uint32_t,
                                    const void*, uint32_t* io_size, void* out_data) {
  State& s = state_ref();
  std::lock_guard<std::mutex> g(s.mu);
  seed_locked(s);
  s.log.add(std::string(kGet) + "(" + address_text(object, address) + ")");
  // Refused before any switch is used up, as in the settable check.
  if (!address || !io_size || !out_data) return kAudioHardwareIllegalOperationError;
  std::optional<uint32_t> short_size;
  // A failure carrying a size is not an error. The read goes on and is cut to that size below.
  if (auto f = take_failure(s, kGet, address->mSelector)) {
    if (!f->size) return f->status;
    short_size = f->size;
  }
  if (!has_locked(s, object, address)) return missing_status(s, object);

  // The value's bytes.
  unsigned char bytes[8] = {};
  uint32_t size = 4;
  const Json* d = device_locked(s, object);
  switch (address->mSelector) {
    case kAudioHardwarePropertyDefaultOutputDevice: {
      uint32_t id = s.audio.value("default_output", 0u);
      // A default that names no device is no output at all.
      if (!device_locked(s, id)) id = kAudioObjectUnknown;
      std::memcpy(bytes, &id, 4);
      break;
    }
    case kAudioHardwareServiceDeviceProperty_VirtualMainVolume: {
      float v = (*d)["volume"].get<float>();
      std::memcpy(bytes, &v, 4);
      break;
    }
    case kAudioDevicePropertyMute: {
      uint32_t m = (*d)["muted"].get<bool>() ? 1 : 0;
      std::memcpy(bytes, &m, 4);
      break;
    }
    case kAudioDevicePropertyTransportType: {
      // Uses value(), so a device with no "transport" reads 0 here instead of failing.
      uint32_t t = code_of(d->value("transport", Json()));
      std::memcpy(bytes, &t, 4);
      break;
    }
    case kAudioDevicePropertyDataSource: {
      uint32_t c = code_of((*d)["data_source"]);
      std::memcpy(bytes, &c, 4);
      break;
    }
    case kAudioObjectPropertyName:
      // Only the pointer's size is set here; the string is made below, and only when the whole
      // pointer fits.
      size = sizeof(CFStringRef);
      break;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
  // The caller's buffer must hold the full value even when a short answer is scripted. The short
  // size then trims what is copied and reported: 4 cut to 2 copies two bytes and sets *io_size to
  // 2.
  if (*io_size < size) return kAudioHardwareBadPropertySizeError;
  if (short_size) size = std::min(size, *short_size);
  if (address->mSelector == kAudioObjectPropertyName) {
    // Only a whole reference is handed out; a short answer gives no object.
    if (size == sizeof(CFStringRef)) {
      // A new string is made on every read of the name.
      CFStringRef name = cf::make_string((*d)["name"].get<std::string>());
      std::memcpy(out_data, &name, sizeof name);
    }
  } else {
    std::memcpy(out_data, bytes, size);
  }
  *io_size = size;
  return kAudioHardwareNoError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, uint32_t,
                                    const void*, uint32_t size, const void* data) {
  State& s = state_ref();
  std::lock_guard<std::mutex> g(s.mu);
  seed_locked(s);
  // The line is built before any check, so refused calls are logged too. A value is added only for
  // a four-byte buffer: as a float for volume, as an integer otherwise.
  std::string text = std::string(kSet) + "(" + address_text(object, address);
  if (address && data && size == 4) {
    if (address->mSelector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume) {
      float v;
      std::memcpy(&v, data, 4);
      text += ", " + float_text(v);
    } else {
      uint32_t v;
      std::memcpy(&v, data, 4);
      text += ", " + std::to_string(v);
    }
  }
  s.log.add(text + ")");
  if (!address || !data) return kAudioHardwareIllegalOperationError;
  if (auto f = take_failure(s, kSet, address->mSelector)) return f->status;
  if (!has_locked(s, object, address)) return missing_status(s, object);
  // Only volume and mute can pass, and only when their settable flags allow it.
  if (!settable_locked(s, object, address)) return kAudioHardwareIllegalOperationError;
  if (size != 4) return kAudioHardwareBadPropertySizeError;
  const char* field = "muted";
  Json value;
  if (address->mSelector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume) {
    float v;
    std::memcpy(&v, data, 4);
    // NaN is refused. Other values are clamped to 0..1, so 1.5 stores 1 and -0.2 stores 0.
    if (std::isnan(v)) return kAudioHardwareIllegalOperationError;
    field = "volume";
    // Kept as the float's shortest text, so machine.json stays readable.
    value = std::stod(float_text(std::clamp(v, 0.0f, 1.0f)));
  } else {
    uint32_t v;
    std::memcpy(&v, data, 4);
    // Any nonzero value stores true.
    value = v != 0;
  }
  // The machine keeps its volume, as a Mac does across restarts. Only the
  // one field changes, under machine.json's lock, so what another process
  // changed meanwhile stays.
  bool found = false;
  // The device is looked up again in the file as read under its lock, because another process may
  // have removed it since seed_locked.
  const bool kept = edit_machine_section("audio", default_audio(), [&](Json& audio) {
    Json* d = device_in(audio, object);
    found = d != nullptr;
    if (d) (*d)[field] = value;
    return found;
  });
  // Reloads so the copy in memory shows this write and anything else changed in the file.
  seed_locked(s);
  // A write machine.json did not keep gives an unspecified error. A device gone from the file
  // gives the status for a missing object.
  if (!kept) return kAudioHardwareUnspecifiedError;
  if (!found) return missing_status(s, object);
  return kAudioHardwareNoError;
}

// Rereads machine.json, for callers that changed it outside these calls.
void reload() {
  State& s = state_ref();
  std::lock_guard<std::mutex> g(s.mu);
  seed_locked(s);
}

// Returns a copy of the reloaded JSON, taken under the lock.
nlohmann::ordered_json state() {
  State& s = state_ref();
  std::lock_guard<std::mutex> g(s.mu);
  seed_locked(s);
  return s.audio;
}

std::vector<std::string> calls() { return state_ref().log.entries(); }

void clear_calls() { state_ref().log.clear(); }

void fail(const std::string& call, AudioObjectPropertySelector selector, OSStatus status, int times,
          std::optional<uint32_t> size) {
  // The switch answers `times` later calls of that call and selector, with the status or, given a
  // size, a shortened read.
  state_ref().failures.add(switch_key(call, selector), {status, size}, times);
}

void clear_failures() { state_ref().failures.clear(); }

}  // namespace platform::core_audio
