// The command bridge's argument decoding, fed a request body from outside:
// the shell's strict JSON parse, then every kind of argument reader the
// commands use (numbers of each width, text, pairs, optionals and the
// records of prefs_set, awake_set, night_set, auto_set, keys_set and
// profile_apply), each on every key of the body. Errors are formatted and
// values written back as a reply would be: both must be valid JSON text.
// Every repeat the parse reports must lie where it says: its path leads
// through the value to an object that holds its key (unless a later repeat
// replaced a member on its way).
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "auto.h"
#include "fuzz_target.h"
#include "invoke.h"
#include "json.h"
#include "keys.h"
#include "nightshift.h"
#include "platform/base/strict_json.h"
#include "power.h"
#include "prefs.h"
#include "profiles.h"

namespace {

using invoke::Invoke;

// What the bridge sends back: the value, or the error's text.
template <typename T>
void reply(const Result<T>& r, const std::function<json::Json(const T&)>& to_json) {
  if (r) {
    (void)json::dump(to_json(*r));
  } else {
    (void)json::dump(json::Json{{"err", r.error().fmt()}});
  }
}

template <typename T>
void plain(const Invoke& call, const char* key) {
  reply<T>(invoke::arg<T>(call, key), [](const T& v) { return json::Json(v); });
}

template <typename T>
void optional(const Invoke& call, const char* key) {
  reply<std::optional<T>>(invoke::opt_arg<T>(call, key),
                          [](const std::optional<T>& v) { return v ? json::Json(*v) : json::Json(nullptr); });
}

template <typename T, typename Reader, typename Writer>
void record(const Invoke& call, const char* key, Reader&& reader, Writer&& writer) {
  reply<T>(invoke::arg_with<T>(call, key, reader), writer);
}

void decode_every_way(const Invoke& call, const char* key) {
  plain<uint8_t>(call, key);
  plain<uint16_t>(call, key);
  plain<uint32_t>(call, key);
  plain<uint64_t>(call, key);
  plain<int32_t>(call, key);
  plain<float>(call, key);
  plain<double>(call, key);
  plain<bool>(call, key);
  plain<std::string>(call, key);
  reply<json::Pairs>(invoke::arg<json::Pairs>(call, key), [](const json::Pairs& p) {
    json::Json out = json::Json::array();
    for (const auto& [a, b] : p) out.push_back({a, b});
    return out;
  });
  optional<uint8_t>(call, key);
  optional<uint16_t>(call, key);
  record<prefs::Prefs>(call, key, prefs::read_prefs, [](const prefs::Prefs& p) { return prefs::to_json(p); });
  record<power::Awake>(call, key, power::read_awake, [](const power::Awake& a) { return power::to_json(a); });
  record<nightshift::State>(call, key, nightshift::read_state,
                            [](const nightshift::State& s) { return nightshift::to_json(s); });
  record<auto_::Config>(call, key, auto_::read_config, [](const auto_::Config& c) { return auto_::to_json(c); });
  record<keys::Settings>(call, key, keys::read_settings, [](const keys::Settings& s) { return keys::to_json(s); });
  record<std::optional<profiles::Scene>>(call, key, profiles::read_opt_scene,
                                         [](const std::optional<profiles::Scene>& s) {
                                           return s ? profiles::to_json(*s) : json::Json(nullptr);
                                         });
}

// Whether `repeat`'s path leads through `value` to an object holding its key.
bool lies_where_it_says(const json::Json& value, const platform::strict_json::Duplicate& repeat) {
  const json::Json* at = &value;
  for (const auto& step : repeat.path.steps()) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (!at->is_object() || !at->contains(*key)) return false;
      at = &at->at(*key);
    } else {
      const size_t place = std::get<size_t>(step);
      if (!at->is_array() || place >= at->size()) return false;
      at = &at->at(place);
    }
  }
  return at->is_object() && at->contains(repeat.key);
}

// Whether a later repeat than `repeats[i]` replaced a member on its way.
bool replaced_later(const std::vector<platform::strict_json::Duplicate>& repeats, size_t i) {
  const auto way = repeats[i].path.steps();
  for (size_t j = i + 1; j < repeats.size(); ++j) {
    auto member = repeats[j].path.steps();
    member.emplace_back(repeats[j].key);
    if (member.size() <= way.size() && std::equal(member.begin(), member.end(), way.begin())) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::strict_json::parse(body);
  if (!parsed) {
    (void)json::dump(json::Json(parsed.error()));  // the 400's text
    return 0;
  }
  const auto& repeats = parsed->duplicates;
  for (size_t i = 0; i < repeats.size(); ++i) {
    if (!lies_where_it_says(parsed->value, repeats[i]) && !replaced_later(repeats, i)) std::abort();
  }
  if (!parsed->value.is_object()) return 0;
  Invoke call;
  call.command = "fuzz";
  call.args = std::move(parsed->value);
  call.duplicates = std::move(parsed->duplicates);
  // Every key of the body, and one it lacks.
  std::vector<std::string> keys{"missing"};
  for (const auto& item : call.args.items()) {
    if (keys.size() > 8) break;
    keys.push_back(item.key());
  }
  for (const auto& key : keys) decode_every_way(call, key.c_str());
  return 0;
}
