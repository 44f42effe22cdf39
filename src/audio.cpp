/*
 * Talks to the system's default output device through CoreAudio. Each public call looks the device
 * up again with default_device(), then reads or writes one fixed property address through
 * read4/write4, and a read counts only when it succeeds with exactly 4 bytes. name() reads a
 * CFString that sysmon::cf_string converts. worn_symbol() passes that name, the transport type and
 * the data source to symbol_for, which matches substrings in a name that lower() has case-folded
 * code point by code point.
 */
#include "audio.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>

#include "sysmon.h"

namespace audio {
namespace {

namespace ca = platform::core_audio;

// Only the selector and scope vary; every address here targets the main element.
constexpr ca::AudioObjectPropertyAddress address(ca::AudioObjectPropertySelector selector,
                                                ca::AudioObjectPropertyScope scope) {
  return {selector, scope, ca::kAudioObjectPropertyElementMain};
}

constexpr auto kDefaultOutput =
    address(ca::kAudioHardwarePropertyDefaultOutputDevice, ca::kAudioObjectPropertyScopeGlobal);
constexpr auto kVolume =
    address(ca::kAudioHardwareServiceDeviceProperty_VirtualMainVolume, ca::kAudioDevicePropertyScopeOutput);
constexpr auto kMute = address(ca::kAudioDevicePropertyMute, ca::kAudioDevicePropertyScopeOutput);
constexpr auto kName = address(ca::kAudioObjectPropertyName, ca::kAudioObjectPropertyScopeGlobal);
constexpr auto kTransport = address(ca::kAudioDevicePropertyTransportType, ca::kAudioObjectPropertyScopeGlobal);
constexpr auto kDataSource = address(ca::kAudioDevicePropertyDataSource, ca::kAudioDevicePropertyScopeOutput);

// A 4-byte property; none unless the call succeeds with exactly 4 bytes.
template <typename T>
std::optional<T> read4(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address) {
  static_assert(sizeof(T) == 4);
  T value{};
  // The size goes in as the buffer length and comes back as the bytes written, so a short or long
  // answer is rejected below.
  uint32_t size = sizeof value;
  if (ca::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != ca::kAudioHardwareNoError ||
      size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

template <typename T>
Write write4(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address, T value) {
  static_assert(sizeof(T) == 4);
  return Write{ca::AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof value, &value)};
}

bool settable(ca::AudioObjectID object, const ca::AudioObjectPropertyAddress& address) {
  // Stays 0 unless the call sets it, so a failed call also reads as not settable.
  Boolean yes = 0;
  return ca::AudioObjectIsPropertySettable(object, &address, &yes) == ca::kAudioHardwareNoError && yes != 0;
}

// Unicode lower case of UTF-8 text (the text is already valid UTF-8: it
// comes through sysmon::cf_string).
std::string lower(std::string_view text) {
  // Made once, on the first call; if newlocale fails it is null, and code points at or above 0x80
  // are then copied without lowering.
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Sequence length comes from the lead byte; for example, 0xD0 starts a 2-byte sequence.
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the text stops the loop, and its bytes are dropped.
    if (i + len > text.size()) break;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    // ASCII is folded here without the locale: 'A' (65) becomes 'a' (97).
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      continue;
    }
    if (utf8_locale) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
    // Re-encodes the lowered code point. For example, U+0414 lowers to U+0434, which comes out as
    // 0xD0 0xB4.
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    }
    // The last continuation byte, shared by the three multi-byte branches.
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<DeviceId> default_device() {
  auto id = read4<uint32_t>(ca::kAudioObjectSystemObject, kDefaultOutput);
  // A successful read can still name no device; that counts as none.
  if (!id || *id == ca::kAudioObjectUnknown) return std::nullopt;
  return *id;
}

std::optional<float> read_volume(DeviceId device) { return read4<float>(device, kVolume); }

// A device without a mute property fails the read, which gives 0 and so not muted.
bool read_muted(DeviceId device) { return read4<uint32_t>(device, kMute).value_or(0) != 0; }

bool volume_settable(DeviceId device) { return settable(device, kVolume); }

bool mute_settable(DeviceId device) { return settable(device, kMute); }

Write write_volume(DeviceId device, float volume) { return write4<float>(device, kVolume, volume); }

Write write_mute(DeviceId device, bool muted) { return write4<uint32_t>(device, kMute, muted ? 1 : 0); }

uint8_t volume_pct(float volume) {
  // Needed because std::clamp passes NaN through, and rounding NaN cannot yield a usable percent.
  if (std::isnan(volume)) return 0;
  // In 32-bit arithmetic, so 0.125 reads as 13.
  return static_cast<uint8_t>(std::round(std::clamp(volume, 0.0f, 1.0f) * 100.0f));
}

bool adjustable(bool need_mute) {
  auto device = default_device();
  // Volume must be settable in every case; mute is checked only when the caller needs it.
  if (!device || !volume_settable(*device)) return false;
  return !need_mute || mute_settable(*device);
}

std::optional<Level> level() {
  auto device = default_device();
  if (!device) return std::nullopt;
  auto volume = read_volume(*device);
  if (!volume) return std::nullopt;
  // Only a missing volume drops the level; a mute that cannot be read counts as not muted.
  return Level{volume_pct(*volume), read_muted(*device)};
}

std::optional<std::string> name() {
  auto device = default_device();
  if (!device) return std::nullopt;
  platform::cf::Owned<CFStringRef> text;
  // Owned receives the CFStringRef through out(); a success status with a null string still gives
  // none.
  uint32_t size = sizeof(CFStringRef);
  if (ca::AudioObjectGetPropertyData(*device, &kName, 0, nullptr, &size, text.out()) != ca::kAudioHardwareNoError ||
      size != sizeof(CFStringRef) || !text) {
    return std::nullopt;
  }
  return sysmon::cf_string(text.get());
}

std::optional<std::string> symbol_for(std::string_view device_name, uint32_t transport, uint32_t data_source) {
  const std::string n = lower(device_name);
  // Checked from most to least specific, because "airpods" is also found inside the two longer
  // names.
  if (has(n, "airpods max")) return "airpodsmax";
  if (has(n, "airpods pro")) return "airpodspro";
  if (has(n, "airpods")) return "airpods";
  // The headphones data source or a head-worn word in the name (English or Russian) decides before
  // transport is looked at.
  if (data_source == ca::kAudioDataSourceHeadphones || has(n, "headphone") || has(n, "headset") || has(n, "buds") ||
      has(n, "наушник")) {
    return "headphones";
  }
  const bool bluetooth =
      transport == ca::kAudioDeviceTransportTypeBluetooth || transport == ca::kAudioDeviceTransportTypeBluetoothLE;
  // Any Bluetooth device counts as worn unless its name says speaker; for example, a Bluetooth
  // device named "Desk Speaker" gives none.
  if (bluetooth && !has(n, "speaker") && !has(n, "колонк")) return "headphones";
  return std::nullopt;
}

std::optional<std::string> worn_symbol() {
  auto device = default_device();
  if (!device) return std::nullopt;
  const uint32_t transport = read4<uint32_t>(*device, kTransport).value_or(0);
  const uint32_t source = read4<uint32_t>(*device, kDataSource).value_or(0);
  // With no name, matching rests on the transport type and data source alone, since the empty
  // string contains none of the words.
  return symbol_for(name().value_or(""), transport, source);
}

}  // namespace audio
