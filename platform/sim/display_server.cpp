#include "platform/sim/display_server.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/sim/sim.h"

namespace platform::display_server {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kLogLimit = 4096;

struct Script {
  std::string call;
  CGError code;
  int times;  // < 0: every call
  bool takes_effect;
};

struct State {
  std::mutex mu;
  bool seeded = false;
  std::vector<Display> displays;
  std::vector<Window> windows;
  std::map<uint64_t, std::vector<std::pair<CGDirectDisplayID, Change>>> open_configs;
  uint64_t next_config = 1;
  std::deque<Call> log;
  std::vector<Script> scripts;
  std::vector<std::function<void(CGDirectDisplayID)>> listeners;
};

State& state() {
  static State* s = new State;
  return *s;
}

// Seeds from machine.json on first use. Holds s.mu.
void ensure_seeded(State& s) {
  if (s.seeded) return;
  s.displays = from_json(machine_section("displays", to_json(default_displays())));
  s.seeded = true;
}

void log_locked(State& s, std::string text) {
  if (s.log.size() >= kLogLimit) s.log.pop_front();
  s.log.push_back({std::move(text), clock::now()});
}

std::optional<Scripted> take_scripted_locked(State& s, std::string_view call) {
  for (auto it = s.scripts.begin(); it != s.scripts.end(); ++it) {
    if (it->call != call) continue;
    Scripted out{it->code, it->takes_effect};
    if (it->times > 0 && --it->times == 0) s.scripts.erase(it);
    return out;
  }
  return std::nullopt;
}

// What of a display a reconfiguration is about: where it is, which display
// is main, what it mirrors and the modes it runs.
struct Configuration {
  double x = 0, y = 0;
  bool main = false;
  CGDirectDisplayID mirror_of = 0;
  std::vector<Mode> modes;
  int32_t current = -1;
  bool operator==(const Configuration&) const = default;
};

std::map<CGDirectDisplayID, Configuration> configurations(const std::vector<Display>& all) {
  std::map<CGDirectDisplayID, Configuration> out;
  for (const Display& d : all) out[d.id] = {d.x, d.y, d.main, d.mirror_of, d.modes, d.current};
  return out;
}

// The displays added, removed or reconfigured between two states, in
// ascending id order.
std::vector<CGDirectDisplayID> reconfigured(const std::map<CGDirectDisplayID, Configuration>& before,
                                            const std::map<CGDirectDisplayID, Configuration>& after) {
  std::set<CGDirectDisplayID> ids;
  for (const auto& [id, c] : before) ids.insert(id);
  for (const auto& [id, c] : after) ids.insert(id);
  std::vector<CGDirectDisplayID> out;
  for (CGDirectDisplayID id : ids) {
    auto b = before.find(id);
    auto a = after.find(id);
    if (b == before.end() || a == after.end() || !(b->second == a->second)) out.push_back(id);
  }
  return out;
}

void tell(const std::vector<std::function<void(CGDirectDisplayID)>>& listeners,
          const std::vector<CGDirectDisplayID>& displays) {
  for (CGDirectDisplayID d : displays) {
    for (const auto& fn : listeners) fn(d);
  }
}

CGDisplayConfigRef config_ref(uint64_t n) { return reinterpret_cast<CGDisplayConfigRef>(static_cast<uintptr_t>(n)); }
uint64_t config_number(CGDisplayConfigRef c) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c)); }

// ---- the default machine ----

Display builtin_panel() {
  Display d;
  d.id = 1;
  d.names = std::vector<std::pair<std::string, std::string>>{{"en_US", "Built-in Panel"}};
  d.location = "IOService:/sim/dcp@0/disp0/display0";
  d.vendor = 4173;
  d.product = 40992;
  d.serial = 0;
  d.builtin = true;
  d.main = true;
  d.width_mm = 302;
  d.height_mm = 196;
  d.modes = {
      make_mode(1512, 982, 2, 120, true, true),
      make_mode(1512, 982, 2, 60),
      make_mode(1800, 1169, 2, 120),
      make_mode(1800, 1169, 2, 60),
      make_mode(1352, 878, 2, 120),
      make_mode(1352, 878, 2, 60),
      make_mode(1147, 745, 2, 120),
      make_mode(1024, 665, 2, 120),
      make_mode(3024, 1964, 1, 120),
      make_mode(1512, 982, 1, 120, false),
      make_mode(1352, 878, 1, 120, false),
      make_mode(1024, 665, 1, 60, false),
  };
  d.current = 0;
  return d;
}

Display uhd_monitor() {
  Display d;
  d.id = 2;
  d.names = std::vector<std::pair<std::string, std::string>>{{"en_US", "Orrin U27"}};
  d.location = "IOService:/sim/dcpext@1/dp0/display0";
  d.vendor = 20306;
  d.product = 9271;
  d.serial = 16843009;
  d.width_mm = 597;
  d.height_mm = 336;
  d.x = 1512;
  d.modes = {
      make_mode(3840, 2160, 1, 60),        make_mode(3840, 2160, 1, 50),
      make_mode(3840, 2160, 1, 30),        make_mode(1920, 1080, 2, 60, true, true),
      make_mode(1920, 1080, 2, 50),        make_mode(1920, 1080, 2, 30),
      make_mode(2560, 1440, 2, 60),        make_mode(3008, 1692, 2, 60),
      make_mode(1600, 900, 2, 60),         make_mode(2560, 1440, 1, 60),
      make_mode(1920, 1080, 1, 60, false), make_mode(1920, 1080, 1, 50, false),
      make_mode(1280, 720, 1, 60),
  };
  d.current = 3;
  return d;
}

Display fhd_monitor() {
  Display d;
  d.id = 3;
  d.names = std::vector<std::pair<std::string, std::string>>{{"en_US", "Orrin F24"}};
  d.location = "IOService:/sim/dcpext@2/hdmi0/display0";
  d.vendor = 20306;
  d.product = 9302;
  d.serial = 808464432;
  d.width_mm = 527;
  d.height_mm = 296;
  d.x = 3432;
  d.modes = {
      make_mode(1920, 1080, 1, 60, true, true),
      make_mode(1920, 1080, 1, 50),
      make_mode(1680, 1050, 1, 60),
      make_mode(1600, 900, 1, 60),
      make_mode(1280, 1024, 1, 60),
      make_mode(1280, 720, 1, 60),
      make_mode(1024, 768, 1, 60),
      make_mode(800, 600, 1, 60),
      make_mode(960, 540, 2, 60),
  };
  d.current = 0;
  return d;
}

// ---- machine.json ----

Json mode_to_json(const Mode& m) {
  Json j = {{"width", m.width}, {"height", m.height}, {"scale", m.scale}, {"hz", m.hz}, {"depth", m.depth}};
  if (!m.listed) j["listed"] = false;
  if (m.is_default) j["default"] = true;
  return j;
}

Mode mode_from_json(const Json& j) {
  Mode m;
  m.width = j.at("width").get<uint32_t>();
  m.height = j.at("height").get<uint32_t>();
  m.scale = j.value("scale", 1.0f);
  m.hz = j.value("hz", uint16_t{60});
  m.depth = j.value("depth", uint32_t{8});
  m.listed = j.value("listed", true);
  m.is_default = j.value("default", false);
  return m;
}

const std::set<std::string> kDisplayKeys = {"id",   "name",      "location", "vendor", "product", "serial", "builtin",
                                            "main", "mirror_of", "size_mm",  "origin", "current", "modes"};

Json display_to_json(const Display& d) {
  Json j;
  j["id"] = d.id;
  if (!d.names) {
    j["name"] = nullptr;
  } else if (d.names->size() == 1 && d.names->front().first == "en_US") {
    j["name"] = d.names->front().second;
  } else {
    Json names = Json::object();
    for (const auto& [locale, name] : *d.names) names[locale] = name;
    j["name"] = names;
  }
  j["location"] = d.location ? Json(*d.location) : Json(nullptr);
  j["vendor"] = d.vendor;
  j["product"] = d.product;
  j["serial"] = d.serial;
  j["builtin"] = d.builtin;
  j["main"] = d.main;
  j["mirror_of"] = d.mirror_of;
  j["size_mm"] = {d.width_mm, d.height_mm};
  j["origin"] = {d.x, d.y};
  j["current"] = d.current;
  j["modes"] = Json::array();
  for (const Mode& m : d.modes) j["modes"].push_back(mode_to_json(m));
  for (auto it = d.extra.begin(); it != d.extra.end(); ++it) j[it.key()] = it.value();
  return j;
}

Display display_from_json(const Json& j) {
  Display d;
  d.id = j.at("id").get<uint32_t>();
  const Json name = j.value("name", Json());
  if (name.is_string()) {
    d.names = std::vector<std::pair<std::string, std::string>>{{"en_US", name.get<std::string>()}};
  } else if (name.is_object()) {
    d.names.emplace();
    for (auto it = name.begin(); it != name.end(); ++it) d.names->emplace_back(it.key(), it.value().get<std::string>());
  }
  const Json location = j.value("location", Json());
  if (location.is_string()) d.location = location.get<std::string>();
  d.vendor = j.value("vendor", 0u);
  d.product = j.value("product", 0u);
  d.serial = j.value("serial", 0u);
  d.builtin = j.value("builtin", false);
  d.main = j.value("main", false);
  d.mirror_of = j.value("mirror_of", 0u);
  if (j.contains("size_mm")) {
    d.width_mm = j["size_mm"].at(0).get<double>();
    d.height_mm = j["size_mm"].at(1).get<double>();
  }
  if (j.contains("origin")) {
    d.x = j["origin"].at(0).get<double>();
    d.y = j["origin"].at(1).get<double>();
  }
  for (const Json& m : j.value("modes", Json::array())) d.modes.push_back(mode_from_json(m));
  d.current = j.value("current", d.modes.empty() ? -1 : 0);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!kDisplayKeys.count(it.key())) d.extra[it.key()] = it.value();
  }
  return d;
}

}  // namespace

Mode make_mode(uint32_t width, uint32_t height, float scale, uint16_t hz, bool listed, bool is_default) {
  Mode m;
  m.width = width;
  m.height = height;
  m.scale = scale;
  m.hz = hz;
  m.listed = listed;
  m.is_default = is_default;
  return m;
}

std::vector<Display> default_displays() { return {builtin_panel(), uhd_monitor(), fhd_monitor()}; }

nlohmann::ordered_json to_json(const std::vector<Display>& displays) {
  Json out = Json::array();
  for (const Display& d : displays) out.push_back(display_to_json(d));
  return out;
}

std::vector<Display> from_json(const nlohmann::ordered_json& section) {
  try {
    std::vector<Display> out;
    for (const Json& d : section) out.push_back(display_from_json(d));
    return out;
  } catch (const nlohmann::json::exception&) {
    return default_displays();
  }
}

void reload() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.seeded = false;
  ensure_seeded(s);
}

void set_displays(std::vector<Display> displays) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.displays = std::move(displays);
  s.seeded = true;
}

std::vector<Display> displays() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  ensure_seeded(s);
  return s.displays;
}

void look(const std::function<void(const std::vector<Display>&)>& fn) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  ensure_seeded(s);
  fn(s.displays);
}

std::optional<Display> find(CGDirectDisplayID id) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  ensure_seeded(s);
  for (const Display& d : s.displays) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

void edit(const std::function<void(std::vector<Display>&)>& fn) {
  std::vector<std::function<void(CGDirectDisplayID)>> listeners;
  std::vector<CGDirectDisplayID> changed;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    ensure_seeded(s);
    const auto before = configurations(s.displays);
    fn(s.displays);
    changed = reconfigured(before, configurations(s.displays));
    if (!changed.empty()) listeners = s.listeners;
  }
  tell(listeners, changed);
}

void set_windows(std::vector<Window> windows) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.windows = std::move(windows);
}

std::vector<Window> windows() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.windows;
}

CGError stage(CGDisplayConfigRef config, CGDirectDisplayID display, Change change) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.open_configs.find(config_number(config));
  if (it == s.open_configs.end()) return kCGErrorIllegalArgument;
  it->second.emplace_back(display, std::move(change));
  return kCGErrorSuccess;
}

void on_change(std::function<void(CGDirectDisplayID)> listener) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.listeners.push_back(std::move(listener));
}

std::vector<Call> calls() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return {s.log.begin(), s.log.end()};
}

std::vector<std::string> call_texts() {
  std::vector<std::string> out;
  for (Call& c : calls()) out.push_back(std::move(c.text));
  return out;
}

void clear_calls() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.log.clear();
}

void log_call(std::string text) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  log_locked(s, std::move(text));
}

void script(const std::string& call, CGError code, int times, bool takes_effect) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.scripts.push_back({call, code, times, takes_effect});
}

void clear_scripts() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.scripts.clear();
}

std::optional<Scripted> take_scripted(std::string_view call) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return take_scripted_locked(s, call);
}

std::string config_name(CGDisplayConfigRef config) {
  return config ? "c" + std::to_string(config_number(config)) : std::string("null");
}

CGError begin_configuration(CGDisplayConfigRef* config) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  ensure_seeded(s);
  log_locked(s, "CGBeginDisplayConfiguration()");
  if (!config) return kCGErrorIllegalArgument;
  if (auto failure = take_scripted_locked(s, "CGBeginDisplayConfiguration")) {
    *config = nullptr;
    return failure->code;
  }
  uint64_t n = s.next_config++;
  s.open_configs[n];
  *config = config_ref(n);
  return kCGErrorSuccess;
}

CGError complete_configuration(CGDisplayConfigRef config, uint32_t option) {
  std::vector<std::function<void(CGDirectDisplayID)>> listeners;
  std::set<CGDirectDisplayID> changed;
  CGError result = kCGErrorSuccess;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    ensure_seeded(s);
    log_locked(
        s, call_text("CGCompleteDisplayConfiguration", config_name(config), option));
    auto it = s.open_configs.find(config_number(config));
    if (it == s.open_configs.end()) return kCGErrorIllegalArgument;
    auto staged = std::move(it->second);
    s.open_configs.erase(it);
    bool apply = true;
    if (auto failure = take_scripted_locked(s, "CGCompleteDisplayConfiguration")) {
      result = failure->code;
      apply = failure->takes_effect;
    }
    if (apply) {
      for (auto& [display, change] : staged) {
        change(s.displays);
        changed.insert(display);
      }
      listeners = s.listeners;
    }
  }
  tell(listeners, {changed.begin(), changed.end()});
  return result;
}

CGError cancel_configuration(CGDisplayConfigRef config) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  log_locked(s, call_text("CGCancelDisplayConfiguration", config_name(config)));
  auto it = s.open_configs.find(config_number(config));
  if (it == s.open_configs.end()) return kCGErrorIllegalArgument;
  s.open_configs.erase(it);
  if (auto failure = take_scripted_locked(s, "CGCancelDisplayConfiguration")) return failure->code;
  return kCGErrorSuccess;
}

}  // namespace platform::display_server
