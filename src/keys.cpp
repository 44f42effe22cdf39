/*
 * Keeps the key and indicator settings in a process-wide cache, filled at most once from
 * keys.json, and converts the record to and from JSON. Each choice enum is named by a table whose
 * order must follow the enum's declaration, because reading casts the matched index to the enum
 * and writing indexes the table by the enum value. settings() and set_settings() share the cache
 * under its mutex. set_settings also holds the store's lock for keys.json across the save and the
 * cache update.
 */
#include "keys.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace keys {
namespace {

using Names = std::vector<std::string>;

// Leaked: threads may still read the names while the process exits.
const Names& osd_names() {
  static const auto* n = new Names{"native", "classic", "system", "minimal"};
  return *n;
}
// Accepted on reading, in the order a refusal lists them; older files use
// "modern" and "glass".
const Names& osd_read_names() {
  static const auto* n = new Names{"modern", "native", "classic", "glass", "system", "minimal"};
  return *n;
}
// Parallel to osd_read_names: entry i is the style for read name i. So "modern" reads as Native
// and "glass" as Classic, and to_json then writes the current name.
constexpr OsdStyle kOsdRead[] = {OsdStyle::Native, OsdStyle::Native, OsdStyle::Classic,
                                 OsdStyle::Classic, OsdStyle::System, OsdStyle::Minimal};
const Names& place_names() {
  static const auto* n =
      new Names{"auto", "top-left", "center", "right", "bottom-left", "bottom", "bottom-right", "middle", "custom"};
  return *n;
}
const Names& tint_names() {
  static const auto* n = new Names{"auto", "accent", "custom"};
  return *n;
}
const Names& background_names() {
  static const auto* n = new Names{"system", "none", "match", "custom"};
  return *n;
}

// Valid only when names lists E's values in declaration order.
template <typename E>
Result<E> read_choice(const json::Json& v, const Names& names) {
  return static_cast<E>(TRY(json::read_variant(v, names)));
}

// Needs exactly two elements; the first element that fails gives its reason.
template <typename T>
Result<std::array<T, 2>> read_two(const json::Json& v) {
  if (!v.is_array()) return Err(json::invalid_type(v, "an array of length 2"));
  if (v.size() != 2) return Err("invalid length " + std::to_string(v.size()) + ", expected an array of length 2");
  return std::array<T, 2>{TRY(json::read<T>(v[0])), TRY(json::read<T>(v[1]))};
}

// settings stays empty until the first settings() call or the first successful set_settings().
struct Cache {
  std::mutex mutex;
  std::optional<Settings> settings;
};

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

}  // namespace

std::string_view osd_name(OsdStyle v) { return osd_names()[static_cast<size_t>(v)]; }
std::string_view place_name(Place v) { return place_names()[static_cast<size_t>(v)]; }
std::string_view tint_name(Tint v) { return tint_names()[static_cast<size_t>(v)]; }
std::string_view background_name(Background v) { return background_names()[static_cast<size_t>(v)]; }

// Only the keys present change the defaults in s. Unknown keys are skipped, and values are not
// brought into range here.
Result<Settings> read_settings(const json::Json& v) {
  if (!v.is_object()) return Err(json::invalid_type(v, "struct Settings"));
  Settings s;
  bool bg_opacity_seen = false;
  // In the object's order, so the first bad value is the one reported.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const json::Json& value = it.value();
    if (key == "osd") {
      s.osd = kOsdRead[TRY(json::read_variant(value, osd_read_names()))];
    } else if (key == "place") {
      s.place = TRY(read_choice<Place>(value, place_names()));
    } else if (key == "brightness") {
      s.brightness = TRY(json::read<bool>(value));
    } else if (key == "all_displays") {
      s.all_displays = TRY(json::read<bool>(value));
    } else if (key == "volume") {
      s.volume = TRY(json::read<bool>(value));
    } else if (key == "spot") {
      s.spot = TRY(read_two<uint16_t>(value));
    } else if (key == "bg_opacity" || key == "opacity") {
      // Two names for one field: both given is a field given twice.
      if (bg_opacity_seen) return Err("duplicate field `bg_opacity`");
      bg_opacity_seen = true;
      s.bg_opacity = TRY(json::read<uint8_t>(value));
    } else if (key == "icon_opacity") {
      s.icon_opacity = TRY(json::read<uint8_t>(value));
    } else if (key == "bar_opacity") {
      s.bar_opacity = TRY(json::read<uint8_t>(value));
    } else if (key == "tint") {
      s.tint = TRY(read_choice<Tint>(value, tint_names()));
    } else if (key == "colors") {
      s.colors = TRY(read_two<uint32_t>(value));
    } else if (key == "bg") {
      s.bg = TRY(read_choice<Background>(value, background_names()));
    } else if (key == "bg_colors") {
      s.bg_colors = TRY(read_two<uint32_t>(value));
    }
  }
  return s;
}

json::Json to_json(const Settings& s) {
  json::Json out = json::Json::object();
  out["osd"] = osd_name(s.osd);
  out["place"] = place_name(s.place);
  out["brightness"] = s.brightness;
  out["all_displays"] = s.all_displays;
  out["volume"] = s.volume;
  out["spot"] = {s.spot[0], s.spot[1]};
  out["bg_opacity"] = s.bg_opacity;
  out["icon_opacity"] = s.icon_opacity;
  out["bar_opacity"] = s.bar_opacity;
  out["tint"] = tint_name(s.tint);
  out["colors"] = {s.colors[0], s.colors[1]};
  out["bg"] = background_name(s.bg);
  out["bg_colors"] = {s.bg_colors[0], s.bg_colors[1]};
  return out;
}

// bg_opacity may be 0, while the other two have a floor of 10: for example 150, 5 and 50 become
// 100, 10 and 50. The mask keeps the low 24 bits, so 0xFF123456 becomes 0x123456.
Settings normalised(Settings s) {
  s.bg_opacity = std::min<uint8_t>(s.bg_opacity, 100);
  s.icon_opacity = std::clamp<uint8_t>(s.icon_opacity, 10, 100);
  s.bar_opacity = std::clamp<uint8_t>(s.bar_opacity, 10, 100);
  for (uint32_t* c : {&s.colors[0], &s.colors[1], &s.bg_colors[0], &s.bg_colors[1]}) *c &= 0xFFFFFF;
  return s;
}

Settings settings() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Concurrent first callers wait here and the file is read once.
  if (!c.settings) c.settings = store::load<Settings>(store::KEYS, read_settings, Settings{});
  // Returns a copy, so callers never hold a reference into the cache after the lock is released.
  return *c.settings;
}

Result<void> set_settings(const Settings& s) {
  const Settings n = normalised(s);
  {
    // Two saves never interleave, so the file ends up holding what the
    // cache holds.
    auto guard = store::lock(store::KEYS);
    // A failed save returns here before the cache is touched, so readers keep the previous
    // settings.
    TRY(store::save(store::KEYS, to_json(n)));
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.settings = n;
  }
  return {};
}

json::Json state_json(const Settings& s, bool trusted, bool running) {
  json::Json out = json::Json::object();
  out["settings"] = to_json(s);
  out["trusted"] = trusted;
  out["running"] = running;
  return out;
}

}  // namespace keys
