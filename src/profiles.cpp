/*
 * Keeps named per-monitor profiles in the profiles store and applies them to the hardware. Reading
 * goes from JSON through read_map, read_profile and read_scene, and writing goes from a Map
 * through to_text to store::save_text. Changes to the file follow one read-modify-write cycle:
 * list, then an edit, then put, under store::lock on the profiles file and keyed by key_of. Saving
 * cleans the name and scene, refuses while a mode change is pending and captures the current mode;
 * applying switches mode through remember::pick, then DDC preset, brightness and input, and sets
 * Night Shift from the scene. The operations across monitors loop over displays::list() and fold
 * the per-monitor outcomes through summarize.
 */
#include "profiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "bright.h"
#include "ddc.h"
#include "displays.h"
#include "nightshift.h"
#include "platform/base/clock.h"
#include "store.h"
#include "sys.h"
#include "utf8.h"

namespace profiles {
namespace {

// DDC code of the colour preset; only its low byte is ever stored, compared or copied.
constexpr uint8_t kPreset = 0x14;
// DDC code of the input source, written only by apply when asked to switch inputs.
constexpr uint8_t kInput = 0x60;
constexpr uint8_t kGains[] = {0x16, 0x18, 0x1A};  // red, green, blue

// Counted in UTF-8 characters by clean_name, not in bytes.
constexpr size_t kMaxName = 40;

// Lists are filed under the monitor's display key rather than its id, so a monitor finds its list
// again after a reconnection.
std::string key_of(uint32_t display) { return displays::display_key(sys::ident(display)); }

// Field `key` (number `index` in the array form) of a record; nullptr when
// absent.
const json::Json* element(const json::Json& v, const char* key, size_t index) {
  // In the array form a short array gives nullptr for its trailing fields, which optional() then
  // treats as absent.
  if (v.is_array()) return index < v.size() ? &v[index] : nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

template <typename T>
Result<T> required(const json::Json& v, const char* key, size_t index) {
  const json::Json* e = element(v, key, index);
  // Absence is reported with the field's name; a field that is present but of the wrong type gets
  // its error from json::read.
  if (!e) return Err(std::string("missing field `") + key + "`");
  return json::read<T>(*e);
}

template <typename T>
Result<std::optional<T>> optional(const json::Json& v, const char* key, size_t index) {
  const json::Json* e = element(v, key, index);
  // Missing gives none here; a present null gives none through the optional reading.
  if (!e) return std::optional<T>();
  return json::read<std::optional<T>>(*e);
}

bool pending_change() {
  std::lock_guard<std::mutex> held(displays::PENDING.mu);
  // Any pending kind other than Nothing means a mode change awaits confirmation.
  return displays::PENDING.value.kind != displays::Pending::Kind::Nothing;
}

// The low byte of a DDC control, none when the monitor does not answer.
std::optional<uint16_t> read_low_byte(uint32_t display, uint8_t code) {
  auto r = ddc::read(display, code);
  if (!r) return std::nullopt;
  // Masking keeps the low byte only: a reading of 0x0105 gives 5.
  return static_cast<uint16_t>(r->value & 0xFF);
}

// Writes `value` unless the monitor already reports it in its low byte.
// True when something was written.
Result<bool> write_if_different(uint32_t display, uint8_t code, uint16_t value) {
  // A monitor that does not answer gives none, which never equals `value`, so it is always
  // written.
  if (read_low_byte(display, code) == value) return false;
  TRY(ddc::write_n(display, code, value, 2));
  return true;
}

Result<void> set_night(const Scene& scene) {
  // Starts from the current state so that fields other than on and strength keep their values.
  nightshift::State s = TRY(nightshift::status());
  s.on = scene.night;
  s.strength = scene.strength;
  TRY(nightshift::set(s));
  return {};
}

// Gives entries such as "<display name>: <error text>" for summarize.
std::string failure(const std::string& who, const error::Error& e) { return who + ": " + e.fmt(); }

}  // namespace

// ---- JSON ----

json::Json to_json(const Scene& s) {
  json::Json out = json::Json::object();
  out["night"] = s.night;
  out["strength"] = json::f32(s.strength);
  out["theme"] = s.theme;
  return out;
}

json::Json to_json(const Profile& p) {
  json::Json out = json::Json::object();
  out["name"] = p.name;
  out["mode"] = remember::serialize_saved(p.mode);
  out["brightness"] = json::opt(p.brightness);
  out["input"] = json::opt(p.input);
  out["preset"] = json::opt(p.preset);
  out["auto"] = p.auto_;
  // No scene is written as an explicit null, which read_opt_scene reads back as none.
  out["scene"] = p.scene ? to_json(*p.scene) : json::Json(nullptr);
  return out;
}

json::Json serialize_profiles(const List& list) {
  json::Json out = json::Json::array();
  for (const Profile& p : list) out.push_back(to_json(p));
  return out;
}

std::string to_text(const Map& map) {
  json::Json out = json::Json::object();
  // std::map iterates keys in sorted order, so the file's key order does not depend on insertion.
  for (const auto& [key, list] : map) out[key] = serialize_profiles(list);
  return json::dump(out, 2);
}

Result<Scene> read_scene(const json::Json& v) {
  TRY(json::check_record(v, "struct Scene", 3, 3));
  Scene s;
  // The indexes 0-2 are the positions used when a scene arrives as an array.
  s.night = TRY(required<bool>(v, "night", 0));
  s.strength = TRY(required<float>(v, "strength", 1));
  s.theme = TRY(required<std::string>(v, "theme", 2));
  return s;
}

Result<std::optional<Scene>> read_opt_scene(const json::Json& v) {
  if (v.is_null()) return std::optional<Scene>();
  return std::optional<Scene>(TRY(read_scene(v)));
}

Result<Profile> read_profile(const json::Json& v) {
  TRY(json::check_record(v, "struct Profile", 7, 2));
  Profile p;
  p.name = TRY(required<std::string>(v, "name", 0));
  // The presence of `mode` is checked by hand because remember::deserialize_saved takes the value
  // itself, not the enclosing record.
  const json::Json* mode = element(v, "mode", 1);
  if (!mode) return Err("missing field `mode`");
  p.mode = TRY(remember::deserialize_saved(*mode));
  p.brightness = TRY(optional<uint8_t>(v, "brightness", 2));
  p.input = TRY(optional<uint16_t>(v, "input", 3));
  p.preset = TRY(optional<uint16_t>(v, "preset", 4));
  // `auto` is read only when present; when absent, the default false stays.
  if (const json::Json* a = element(v, "auto", 5)) p.auto_ = TRY(json::read<bool>(*a));
  // A null scene becomes none through read_opt_scene.
  if (const json::Json* s = element(v, "scene", 6)) p.scene = TRY(read_opt_scene(*s));
  return p;
}

Result<Map> read_map(const json::Json& v) {
  // A bad list or profile anywhere returns an error and discards what was already read, so the
  // whole file fails together.
  if (!v.is_object()) return Err(json::invalid_type(v, "a map"));
  Map out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_array()) return Err(json::invalid_type(it.value(), "a sequence"));
    List list;
    // A profile's error ends the read here, through TRY.
    for (const json::Json& entry : it.value()) list.push_back(TRY(read_profile(entry)));
    out[it.key()] = std::move(list);
  }
  return out;
}

// ---- the file ----

Map load_profiles() { return store::load<Map>(store::PROFILES, read_map, Map{}); }

List list(uint32_t display) {
  Map map = load_profiles();
  auto it = map.find(key_of(display));
  // Returns a copy; a later change to the file does not alter it.
  return it == map.end() ? List{} : it->second;
}

Result<List> put(uint32_t display, const List& list) {
  // The lock spans both load and save, so no other change can write between them.
  auto guard = store::lock(store::PROFILES);
  Map map = load_profiles();
  const std::string key = key_of(display);
  // An empty list removes the key, so the file never keeps an empty array.
  if (list.empty()) {
    map.erase(key);
  } else {
    map[key] = list;
  }
  TRY(store::save_text(store::PROFILES, to_text(map)));
  return list;
}

Result<List> delete_(uint32_t display, std::string_view name) {
  auto guard = store::lock(store::PROFILES);
  // When no profile has that name, the same list is still written back.
  List kept = list(display);
  std::erase_if(kept, [&](const Profile& p) { return p.name == name; });
  return put(display, kept);
}

std::optional<Profile> auto_for(uint32_t display) {
  // The list keeps insertion order; store_profile clears the flag on the others when it sets one,
  // so lists written there have at most one flagged profile.
  for (Profile& p : list(display)) {
    if (p.auto_) return std::move(p);
  }
  return std::nullopt;
}

// ---- saving ----

Result<std::string> clean_name(std::string_view name) {
  // Trimming comes first: "  Café  " becomes "Café" before it is checked.
  const std::string_view trimmed = utf8::trim(name);
  size_t chars = 0;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const auto b = static_cast<unsigned char>(trimmed[i]);
    // Rejects C0 controls and DEL, and the C1 controls U+0080–U+009F, which UTF-8 encodes as 0xC2
    // followed by 0x80–0x9F.
    const bool control = b < 0x20 || b == 0x7F ||
                         (b == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F);
    if (control) return Err("profile name: 1-40 characters");
    // "Café" is 5 bytes (é is 0xC3 0xA9) but 4 counted characters, because 0xA9 is a continuation
    // byte.
    if ((b & 0xC0) != 0x80) ++chars;  // not a continuation byte: a new character
  }
  // A name of spaces only trims to nothing, counts 0 and fails.
  if (chars == 0 || chars > kMaxName) return Err("profile name: 1-40 characters");
  return std::string(trimmed);
}

Result<std::optional<Scene>> check_scene(const std::optional<Scene>& scene) {
  if (!scene) return std::optional<Scene>();
  // Themes compare exactly, so "Dark" is rejected.
  const bool known = scene->theme == "dark" || scene->theme == "light" || scene->theme == "system";
  // Non-finite values are rejected before clamping, because clamping cannot give NaN a place in
  // 0-1.
  if (!std::isfinite(scene->strength) || !known) return Err("scene: strength 0-1, theme light/dark/system");
  Scene out = *scene;
  // Finite values outside the range are pulled in: 1.5 becomes 1 and -0.2 becomes 0.
  out.strength = std::clamp(out.strength, 0.0f, 1.0f);
  return std::optional<Scene>(std::move(out));
}

Result<List> store_profile(uint32_t display, const std::string& name, std::optional<uint8_t> brightness,
                           std::optional<uint16_t> input, std::optional<uint16_t> preset, bool auto_,
                           const std::optional<Scene>& scene) {
  // A uint8_t can hold up to 255, so brightness needs its own bound; input is a uint16_t limited
  // to a byte's range.
  if ((brightness && *brightness > 100) || (input && *input > 255)) return Err("brightness 0-100, input 0-255");
  const std::vector<displays::Mode> modes = TRY(displays::modes(display));
  // Only the mode the system flags as current is stored; when none is flagged, nothing is saved.
  auto current = std::find_if(modes.begin(), modes.end(), [](const displays::Mode& m) { return m.current; });
  if (current == modes.end()) return Err("current mode unknown");

  Profile p;
  p.name = name;
  p.mode = {current->width, current->height, current->hidpi, current->hz};
  p.brightness = brightness;
  p.input = input;
  p.preset = preset;
  p.auto_ = auto_;
  p.scene = scene;

  // The mode query happens before the lock, so the lock covers only the file's cycle.
  auto guard = store::lock(store::PROFILES);
  List stored = list(display);
  // The same name is removed before counting. With 12 stored, re-saving an existing name leaves 11
  // and passes, while a new name finds 12 and fails.
  std::erase_if(stored, [&](const Profile& q) { return q.name == name; });
  if (stored.size() >= MAX_PER_MONITOR) {
    return Err("at most " + std::to_string(MAX_PER_MONITOR) + " profiles per monitor");
  }
  // Setting a new automatic profile clears the flag on every other one of this monitor.
  if (auto_) {
    for (Profile& q : stored) q.auto_ = false;
  }
  // A new or replaced profile always goes to the end of the list.
  stored.push_back(std::move(p));
  return put(display, stored);
}

Result<List> save(uint32_t display, std::string_view name, std::optional<uint8_t> brightness,
                  std::optional<uint16_t> input, bool colour, bool auto_, const std::optional<Scene>& scene) {
  const std::string cleaned = TRY(clean_name(name));
  const std::optional<Scene> checked = TRY(check_scene(scene));
  // Checked after name and scene, so an invalid argument is reported first.
  if (pending_change()) return Err("confirm or revert the new mode first");
  // The preset is none when `colour` is off or the monitor does not answer.
  const std::optional<uint16_t> preset = colour ? read_low_byte(display, kPreset) : std::nullopt;
  return store_profile(display, cleaned, brightness, input, preset, auto_, checked);
}

// ---- applying ----

Result<void> apply(uint32_t display, const Profile& profile, bool with_input) {
  const std::vector<displays::Mode> modes = TRY(displays::modes(display));
  const remember::Saved& want = profile.mode;
  // Exact match first, else the highest rate of that size and HiDPI flag: for a wanted 75 Hz with
  // only 60 and 144 offered, 144 is chosen.
  const displays::Mode* chosen = remember::pick(modes, want);
  if (!chosen) {
    return Err("mode " + std::to_string(want.width) + "\u00D7" + std::to_string(want.height) +
               " is not available on this monitor");
  }
  // A failed mode switch returns before any DDC write.
  TRY(displays::apply_mode(display, chosen->id, 0));

  // A preset failure is reported at the end, after the rest was tried.
  std::optional<error::Error> preset_error;
  if (profile.preset) {
    auto written = write_if_different(display, kPreset, *profile.preset);
    // A preset error is kept and the pause is skipped; an unchanged preset also skips the pause.
    if (!written) {
      preset_error = std::move(written).error();
    } else if (*written) {
      // The monitor ignores DDC for a moment after a preset change.
      platform::clock::sleep_ms(600);
    }
  }
  // Brightness comes after the pause so that the monitor takes it; its failure returns at once,
  // dropping any kept preset error.
  if (profile.brightness) TRY(bright::apply(display, *profile.brightness, 2));
  // Input is written only with `with_input`; a failure here also returns before the preset error
  // is reported.
  if (with_input && profile.input) TRY(write_if_different(display, kInput, *profile.input));
  if (preset_error) return std::unexpected(std::move(*preset_error));
  return {};
}

Result<std::optional<std::string>> apply_named(uint32_t display, std::string_view name) {
  const List stored = list(display);
  // Names match byte for byte and are not trimmed; the first match wins.
  auto it = std::find_if(stored.begin(), stored.end(), [&](const Profile& p) { return p.name == name; });
  if (it == stored.end()) return Err("no profile named " + std::string(name));
  TRY(apply(display, *it, true));
  // Without a scene, Night Shift is left untouched and no theme is returned.
  if (!it->scene) return std::optional<std::string>();
  auto night = set_night(*it->scene);
  // A Night Shift failure does not fail the call, and the theme is still returned.
  if (!night) {
    std::fprintf(stderr, "profile %s: warm light not set: %s\n", it->name.c_str(), night.error().fmt().c_str());
  }
  return std::optional<std::string>(it->scene->theme);
}

// ---- across monitors ----

Result<uint64_t> summarize(uint64_t count, const std::vector<std::string>& failures) {
  if (failures.empty()) {
    // Zero successes and no failures means no monitor had the profile.
    if (count == 0) return Err("no monitor has this profile");
    return count;
  }
  // With count 2 and one failure "B: timeout" this gives "done on 2; B: timeout"; any failure
  // makes the result an error even when count is above 0.
  std::string out = "done on " + std::to_string(count);
  for (const std::string& f : failures) out += "; " + f;
  return Err(out);
}

Result<Applied> apply_all(std::string_view name) {
  uint64_t count = 0;
  std::vector<std::string> failures;
  std::optional<Scene> scene;
  for (const displays::Display& d : displays::list()) {
    const List stored = list(d.id);
    auto it = std::find_if(stored.begin(), stored.end(), [&](const Profile& p) { return p.name == name; });
    if (it == stored.end()) continue;
    // Only the first display in list order whose profile carries a scene supplies it; later scenes
    // are ignored.
    if (it->scene && !scene) scene = it->scene;
    // Inputs are never switched here.
    auto applied = apply(d.id, *it, false);
    if (applied) {
      ++count;
    } else {
      failures.push_back(failure(d.name, applied.error()));
    }
  }
  if (scene) {
    auto night = set_night(*scene);
    // A Night Shift failure joins the failures, so the whole result becomes an error and the theme
    // is not returned.
    if (!night) failures.push_back(failure("warm light", night.error()));
  }
  Applied out;
  out.n = TRY(summarize(count, failures));
  if (scene) out.theme = scene->theme;
  return out;
}

Result<uint64_t> save_all(std::string_view name, bool auto_, const std::optional<Scene>& scene) {
  const std::string cleaned = TRY(clean_name(name));
  const std::optional<Scene> checked = TRY(check_scene(scene));
  if (pending_change()) return Err("confirm or revert the new mode first");
  uint64_t count = 0;
  std::vector<std::string> failures;
  for (const displays::Display& d : displays::list()) {
    if (d.virtual_display || d.mirror_of) continue;
    const bright::Level level = bright::get(d.id);
    // Brightness is stored only when the level is a hardware one; otherwise the profile has none.
    const std::optional<uint8_t> brightness = level.hardware ? std::optional<uint8_t>(level.percent) : std::nullopt;
    // The preset is read on every display, regardless of any colour choice.
    const std::optional<uint16_t> preset = read_low_byte(d.id, kPreset);
    // The input is never stored here. Each display has its own locked file cycle, so one failure
    // does not undo the others.
    auto stored = store_profile(d.id, cleaned, brightness, std::nullopt, preset, auto_, checked);
    if (stored) {
      ++count;
    } else {
      failures.push_back(failure(d.name, stored.error()));
    }
  }
  return summarize(count, failures);
}

Result<uint64_t> copy_colour(uint32_t source) {
  auto preset = ddc::read(source, kPreset);
  if (!preset) return Err("the monitor does not report its colour mode");
  // Only the low byte of the preset is copied.
  const uint16_t value = preset->value & 0xFF;

  struct Gain {
    uint8_t code;
    ddc::Reading level;
  };
  std::vector<Gain> gains;
  for (uint8_t code : kGains) {
    // Gains that the source does not answer are simply not copied.
    if (auto r = ddc::read(source, code)) gains.push_back({code, *r});
  }

  std::vector<uint32_t> targets;
  std::vector<std::string> failures;
  for (const displays::Display& d : displays::list()) {
    // Skips the source itself, built-in panels, virtual displays and mirrors.
    if (d.id == source || d.builtin || d.virtual_display || d.mirror_of) continue;
    auto written = ddc::write_n(d.id, kPreset, value, 2);
    if (written) {
      targets.push_back(d.id);
    } else {
      failures.push_back(failure(d.name, written.error()));
    }
  }

  // One shared pause covers all targets, taken only when there are gains to write.
  if (!targets.empty() && !gains.empty()) {
    // The monitors ignore DDC for a moment after a preset change.
    platform::clock::sleep_ms(1500);
  }
  for (uint32_t target : targets) {
    for (const Gain& g : gains) {
      auto there = ddc::read(target, g.code);
      // A target that does not answer, or reports a maximum of 0, keeps its gain.
      if (!there || there->max == 0) continue;
      // The source's level rescaled to the target's range, rounded half up.
      const uint32_t v = g.level.value, m = g.level.max, t = there->max;
      // Source 50 of 100 onto a target maximum of 255 gives (50*255+50)/100 = 128. With a source
      // maximum of 0, the raw value is capped at the target's maximum.
      const uint32_t level = m > 0 ? (std::min(v, m) * t + m / 2) / m : std::min(v, t);
      (void)ddc::write_n(target, g.code, static_cast<uint16_t>(level), 2);
    }
  }
  // The count is of monitors that took the preset, whatever happened to their gains.
  return summarize(targets.size(), failures);
}

}  // namespace profiles
