#include "prefs.h"

#include <mutex>
#include <vector>

#include "core_base/presence.h"
#include "store.h"

namespace prefs {
namespace {

const std::vector<std::string>& presence_names() {
  static const auto* names = new std::vector<std::string>{"both", "dock", "menubar", "hidden"};
  return *names;
}

// The process-wide copy. Held only to fill, copy or replace it; never
// destroyed, so a detached thread may still read it while the process exits.
struct Cache {
  std::mutex mutex;
  std::optional<Prefs> prefs;
};

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

// set() with the file's lock already held.
Result<void> set_locked(const Prefs& p) {
  bool previous = get().autostart;
  TRY(core_base::presence::set_login(LOGIN_LABEL, p.autostart));
  auto saved = store::save(store::PREFS, to_json(p));
  if (!saved) {
    (void)core_base::presence::set_login(LOGIN_LABEL, previous);
    return saved;
  }
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.prefs = p;
  return {};
}

}  // namespace

std::string_view presence_name(Presence p) { return presence_names()[static_cast<size_t>(p)]; }

Result<Presence> read_presence(const json::Json& v) {
  size_t index = TRY(json::read_variant(v, presence_names()));
  return static_cast<Presence>(index);
}

Result<Prefs> read_prefs(const json::Json& v) {
  if (!v.is_object()) return Err(json::invalid_type(v, "struct Prefs"));
  Prefs p;
  // In the object's order, so the first bad value is the one reported.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const json::Json& value = it.value();
    if (key == "autostart") {
      p.autostart = TRY(json::read<bool>(value));
    } else if (key == "autostart_asked") {
      p.autostart_asked = TRY(json::read<bool>(value));
    } else if (key == "presence") {
      p.presence = TRY(read_presence(value));
    } else if (key == "dock") {
      p.dock = TRY(json::read<std::optional<bool>>(value));
    } else if (key == "remember") {
      p.remember = TRY(json::read<bool>(value));
    } else if (key == "combined") {
      p.combined = TRY(json::read<bool>(value));
    } else if (key == "fan_mode") {
      p.fan_mode = TRY(json::read<std::string>(value));
    } else if (key == "fan_profile") {
      p.fan_profile = TRY(json::read<std::string>(value));
    } else if (key == "fan_manual") {
      p.fan_manual = TRY(json::read<uint8_t>(value));
    } else if (key == "fan_custom") {
      p.fan_custom = TRY(json::read<std::string>(value));
    }
  }
  return p;
}

json::Json to_json(const Prefs& p) {
  json::Json out = json::Json::object();
  out["autostart"] = p.autostart;
  out["autostart_asked"] = p.autostart_asked;
  out["presence"] = presence_name(p.presence);
  out["remember"] = p.remember;
  out["combined"] = p.combined;
  out["fan_mode"] = p.fan_mode;
  out["fan_profile"] = p.fan_profile;
  out["fan_manual"] = p.fan_manual;
  out["fan_custom"] = p.fan_custom;
  return out;
}

std::string serialize_prefs(const Prefs& p) { return json::dump(to_json(p)); }

Prefs load() {
  Prefs p = store::load<Prefs>(store::PREFS, read_prefs, Prefs{});
  // Older files said "dock": false for "no Dock icon".
  if (p.dock == false && p.presence == Presence::Both) p.presence = Presence::Menubar;
  p.dock.reset();
  return p;
}

Prefs get() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Concurrent first callers wait here and the file is read once.
  if (!c.prefs) c.prefs = load();
  return *c.prefs;
}

FanFields fan_fields_named(const json::Json& v) {
  if (!v.is_object()) return {};
  return {.mode = v.contains("fan_mode"),
          .profile = v.contains("fan_profile"),
          .manual = v.contains("fan_manual"),
          .custom = v.contains("fan_custom")};
}

Result<void> set(const Prefs& p, FanFields replaced) {
  auto guard = store::lock(store::PREFS);
  // Read under the lock that "fan_apply" saves under: a change it makes
  // lands before this save or after it, never in between.
  const Prefs stored = get();
  Prefs next = p;
  if (!replaced.mode) next.fan_mode = stored.fan_mode;
  if (!replaced.profile) next.fan_profile = stored.fan_profile;
  if (!replaced.manual) next.fan_manual = stored.fan_manual;
  if (!replaced.custom) next.fan_custom = stored.fan_custom;
  return set_locked(next);
}

Result<Prefs> update(const std::function<void(Prefs&)>& fn) {
  auto guard = store::lock(store::PREFS);
  Prefs p = get();
  fn(p);
  TRY(set_locked(p));
  return p;
}

bool first_trust() {
  auto guard = store::lock(store::PREFS);
  Prefs p = get();
  if (p.autostart_asked) return false;
  p.autostart = true;
  p.autostart_asked = true;
  return set_locked(p).has_value();
}

void refresh_autostart() {
  auto guard = store::lock(store::PREFS);
  if (get().autostart) (void)core_base::presence::set_login(LOGIN_LABEL, true);
}

}  // namespace prefs
