#include "platform/sim/display_server.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/base/thread_name.h"
#include "platform/sim/sim.h"
#include "platform/sim/state_file.h"

namespace platform::display_server {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kLogLimit = 4096;

using Listener = std::function<void(CGDirectDisplayID)>;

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
  std::vector<Display> base;                  // as machine.json (or a test's fixture) gives them
  std::shared_ptr<const Json> applied;        // the version of display-state.json `displays` follows
  std::vector<Json> persisted;                // this process's entries as display-state.json last had them
  std::vector<Window> windows;
  std::map<uint64_t, std::vector<std::pair<CGDirectDisplayID, Change>>> open_configs;
  uint64_t next_config = 1;
  std::deque<Call> log;
  std::vector<Script> scripts;
  std::vector<Listener> listeners;
};

State& state() {
  static State* s = new State;
  return *s;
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
  bool enabled = true;
  bool operator==(const Configuration&) const = default;
};

bool enabled_of(const Display& d) {
  auto it = d.extra.find("enabled");
  return it == d.extra.end() || !it->is_boolean() || it->get<bool>();
}

std::map<CGDirectDisplayID, Configuration> configurations(const std::vector<Display>& all) {
  std::map<CGDirectDisplayID, Configuration> out;
  for (const Display& d : all) out[d.id] = {d.x, d.y, d.main, d.mirror_of, d.modes, d.current, enabled_of(d)};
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

// ---- display-state.json: what the machine keeps of each physical display ----

bool is_u32(const Json& v) { return v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX; }

// The file's shape: anything else is a damaged file, set aside whole. Its
// entries are checked one by one when they are read (entry_of()), so one
// bad entry or field loses only itself.
bool kept_shape(const Json& doc) {
  auto list = doc.find("displays");
  return list != doc.end() && list->is_array();
}

bool identity_ok(const Json& e) {
  if (!e.is_object()) return false;
  for (const char* key : {"id", "vendor", "product", "serial"}) {
    if (!e.contains(key) || !is_u32(e[key])) return false;
  }
  return true;
}

// An entry with only its usable fields, or none when it names no display.
// The mode is "current" and "mode" together; a brightness is a number.
std::optional<Json> entry_of(const Json& e) {
  if (!identity_ok(e)) return std::nullopt;
  Json out = {{"id", e["id"]}, {"vendor", e["vendor"]}, {"product", e["product"]}, {"serial", e["serial"]}};
  const auto mode_ok = [](const Json& m) {
    if (m.is_null()) return true;
    if (!m.is_array() || m.size() != 4) return false;
    return std::all_of(m.begin(), m.end(), [](const Json& x) { return x.is_number(); });
  };
  if (e.contains("current") && e["current"].is_number_integer() && e.contains("mode") && mode_ok(e["mode"])) {
    out["current"] = e["current"];
    out["mode"] = e["mode"];
  }
  if (e.contains("enabled") && e["enabled"].is_boolean()) out["enabled"] = e["enabled"];
  if (e.contains("mirror_of") && is_u32(e["mirror_of"])) out["mirror_of"] = e["mirror_of"];
  if (e.contains("brightness") && e["brightness"].is_number() && std::isfinite(e["brightness"].get<double>())) {
    out["brightness"] = e["brightness"];
  }
  return out;
}

StateFile& kept_file() {
  static auto* f = new StateFile("display-state.json", Json{{"displays", Json::array()}}, kept_shape);  // never destroyed
  return *f;
}

bool same_identity(const Json& e, const Display& d) {
  return identity_ok(e) && e["id"] == d.id && e["vendor"] == d.vendor && e["product"] == d.product && e["serial"] == d.serial;
}

const Display* physical(const std::vector<Display>& all, CGDirectDisplayID id) {
  for (const Display& d : all) {
    if (d.id == id && !d.virtual_display) return &d;
  }
  return nullptr;
}

Json mode_key(const Display& d, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= d.modes.size()) return nullptr;
  const Mode& m = d.modes[static_cast<size_t>(index)];
  return Json::array({m.width, m.height, m.scale, m.hz});
}

// What the machine keeps of one physical display. Mirroring a virtual
// display (or one that is gone) is kept as mirroring nothing.
Json kept_entry(const Display& d, const std::vector<Display>& all) {
  const bool mirrors_kept = d.mirror_of != 0 && d.mirror_of != d.id && physical(all, d.mirror_of);
  Json e = {{"id", d.id},           {"vendor", d.vendor},   {"product", d.product},
            {"serial", d.serial},   {"current", d.current}, {"mode", mode_key(d, d.current)},
            {"enabled", enabled_of(d)}, {"mirror_of", mirrors_kept ? d.mirror_of : 0}};
  if (d.builtin) {
    if (auto b = d.extra.find("brightness"); b != d.extra.end() && b->is_number()) e["brightness"] = *b;
  }
  return e;
}

std::vector<Json> kept_entries(const std::vector<Display>& all) {
  std::vector<Json> out;
  for (const Display& d : all) {
    if (!d.virtual_display) out.push_back(kept_entry(d, all));
  }
  return out;
}

// Sets what an entry says on a display, over what machine.json says of it.
void apply_entry(Display& d, const Json* e, const Display* base, const std::vector<Display>& all) {
  const bool mirrors_ours = d.mirror_of != 0 && !physical(all, d.mirror_of);
  if (base) {
    d.current = base->current;
    if (auto it = base->extra.find("enabled"); it != base->extra.end()) d.extra["enabled"] = *it;
    else d.extra.erase("enabled");
    if (auto it = base->extra.find("brightness"); it != base->extra.end()) d.extra["brightness"] = *it;
    else d.extra.erase("brightness");
    if (!mirrors_ours) d.mirror_of = base->mirror_of;
  }
  if (!e) return;
  if (e->contains("current")) {
    const int32_t current = (*e)["current"].get<int32_t>();
    // The number counts only while it names the same mode; none only on a
    // display that has no modes (one with modes always runs one).
    if ((current >= 0 || d.modes.empty()) && (*e)["mode"] == mode_key(d, current)) d.current = current;
  }
  if (e->contains("enabled")) d.extra["enabled"] = (*e)["enabled"];
  if (e->contains("mirror_of")) {
    const auto mirror = (*e)["mirror_of"].get<CGDirectDisplayID>();
    // This process's own mirroring of its virtual display stays while the
    // machine says the display mirrors nothing else.
    if (!(mirrors_ours && mirror == 0)) d.mirror_of = mirror != d.id && physical(all, mirror) ? mirror : 0;
  }
  if (d.builtin && e->contains("brightness")) {
    d.extra["brightness"] = std::clamp((*e)["brightness"].get<double>(), 0.0, 1.0);
  }
}

// What no Mac can be in, whatever the file says: a display mirroring one
// that (through others) mirrors it back stops mirroring, and when every
// display is off the main one is on.
void make_possible(std::vector<Display>& all) {
  for (Display& d : all) {
    CGDirectDisplayID at = d.mirror_of;
    for (size_t steps = 0; at != 0 && steps <= all.size(); ++steps) {
      if (at == d.id) {
        d.mirror_of = 0;
        break;
      }
      const auto next = std::find_if(all.begin(), all.end(), [&](const Display& x) { return x.id == at; });
      at = next == all.end() ? 0 : next->mirror_of;
    }
  }
  if (std::none_of(all.begin(), all.end(), enabled_of)) {
    auto main = std::find_if(all.begin(), all.end(), [](const Display& d) { return d.main; });
    if (main == all.end()) main = all.begin();
    if (main != all.end()) main->extra["enabled"] = true;
  }
}

// Puts the document's state on every physical display; a display it has no
// entry for is as machine.json says.
void apply_kept(const Json& doc, std::vector<Display>& all, const std::vector<Display>& base) {
  const Json& list = doc["displays"];
  for (Display& d : all) {
    if (d.virtual_display) continue;
    std::optional<Json> entry;
    for (const Json& e : list) {
      if (same_identity(e, d)) entry = entry_of(e);
    }
    const Display* b = physical(base, d.id);
    if (b && !(b->vendor == d.vendor && b->product == d.product && b->serial == d.serial)) b = nullptr;
    apply_entry(d, entry ? &*entry : nullptr, b, all);
  }
  make_possible(all);
}

// Writes into `doc` what changed between `was` and `now` (entries of this
// process's displays), field by field, so what another process changed
// meanwhile in other fields or displays stays.
bool put_changes(Json& doc, const std::vector<Json>& was, const std::vector<Json>& now) {
  Json& list = doc["displays"];
  bool changed = false;
  // An entry that names no display is dropped with the first write; the
  // others' bad fields are written over when this process changes them.
  Json usable = Json::array();
  for (Json& e : list) {
    if (identity_ok(e)) usable.push_back(std::move(e));
  }
  if (usable.size() != list.size()) changed = true;
  list = std::move(usable);
  for (const Json& n : now) {
    const Json* w = nullptr;
    for (const Json& x : was) {
      if (x["id"] == n["id"] && x["vendor"] == n["vendor"] && x["product"] == n["product"] && x["serial"] == n["serial"]) w = &x;
    }
    if (w && *w == n) continue;
    Json* target = nullptr;
    for (Json& e : list) {
      if (e["id"] == n["id"] && e["vendor"] == n["vendor"] && e["product"] == n["product"] && e["serial"] == n["serial"]) {
        target = &e;
      }
    }
    if (!target) {
      list.push_back(n);
      changed = true;
      continue;
    }
    for (auto it = n.begin(); it != n.end(); ++it) {
      const bool differs = !w || !w->contains(it.key()) || (*w)[it.key()] != it.value();
      // The mode is named by number and size together.
      const bool mode_part = it.key() == "current" || it.key() == "mode";
      const bool mode_differs = !w || (*w)["current"] != n["current"] || (*w)["mode"] != n["mode"];
      if ((mode_part ? mode_differs : differs) && (*target)[it.key()] != it.value()) {
        (*target)[it.key()] = it.value();
        changed = true;
      }
    }
  }
  return changed;
}

// Brings the displays up to what the machine keeps, when another process
// changed it. Holds s.mu. Returns the displays that were reconfigured.
std::vector<CGDirectDisplayID> follow_kept(State& s) {
  auto doc = kept_file().read();
  if (doc == s.applied) return {};
  const auto before = configurations(s.displays);
  apply_kept(*doc, s.displays, s.base);
  s.applied = std::move(doc);
  s.persisted = kept_entries(s.displays);
  return reconfigured(before, configurations(s.displays));
}

// Seeds from machine.json on first use, dropping the kept entries that
// match none of its displays, then follows display-state.json. Holds s.mu.
std::vector<CGDirectDisplayID> ensure_current(State& s) {
  if (!s.seeded) {
    s.base = from_json(machine_section("displays", to_json(default_displays())));
    s.displays = s.base;
    s.applied.reset();
    s.seeded = true;
    const auto doc = kept_file().read();
    const auto stale = [&](const Json& e) {
      return std::none_of(s.base.begin(), s.base.end(), [&](const Display& d) { return same_identity(e, d); });
    };
    const Json& list = (*doc)["displays"];
    if (std::any_of(list.begin(), list.end(), stale)) {
      (void)kept_file().edit([&](Json& d) {
        Json& l = d["displays"];
        const auto n = l.size();
        Json keep = Json::array();
        for (const Json& e : l) {
          if (!stale(e)) keep.push_back(e);
        }
        l = std::move(keep);
        return l.size() != n;
      });
    }
    follow_kept(s);
    s.persisted = kept_entries(s.displays);
    return {};
  }
  return follow_kept(s);
}

// Makes a change under s.mu, on the displays as the machine keeps them now,
// made possible (see make_possible), and writes what it changes of what the
// machine keeps to display-state.json, field by field, before the lock is
// let go: no query sees, and no listener is told of, a state the machine
// did not keep, and two changes are written in the order they were made.
// False when the write failed: nothing changed. `changed` gets the
// reconfigured displays. (A slow disk holds up the queries meanwhile: the
// price of never showing what was not kept.)
bool change_locked(State& s, const std::function<void(std::vector<Display>&)>& fn,
                   std::vector<CGDirectDisplayID>& changed) {
  std::vector<Display> next = s.displays;
  fn(next);
  make_possible(next);
  std::vector<Json> now = kept_entries(next);
  if (now != kept_entries(s.displays) &&
      !kept_file().edit([&](Json& doc) { return put_changes(doc, s.persisted, now); })) {
    return false;
  }
  const auto before = configurations(s.displays);
  s.displays = std::move(next);
  s.persisted = std::move(now);
  changed = reconfigured(before, configurations(s.displays));
  return true;
}

// ---- telling the listeners ----
//
// A Mac tells a program of a reconfiguration on its own, never from inside
// one of the program's calls, whose caller may hold locks of its own. Here
// every reconfiguration becomes a notice, queued under the server's lock in
// the order the changes were made or seen; notices are told one at a time,
// in that order, by a thread that holds no lock of the server's. A change
// another process made, found by a query, is told by the server's notifier
// thread. An edit's notice (with what the edit found another process had
// changed) is told before edit() returns, on its caller's thread: the
// stand-ins that follow a reconfiguration (the gamma a mode change resets)
// have followed it by the time the change's caller goes on. While another
// thread is telling, the edit waits for it, so the order holds. An edit
// made by a listener (its thread is telling) leaves its notice to be told
// once the listener has returned.

struct Notice {
  std::vector<CGDirectDisplayID> displays;  // ascending
  std::vector<Listener> listeners;          // as registered when it was queued
};

struct Notices {
  Notices(pid_t owner, const Notices* before) : pid(owner), parent(before) {}
  const pid_t pid;  // the process they belong to
  // A forked child's notices replace its parent's, kept reachable here.
  const Notices* const parent;
  std::mutex mu;
  std::condition_variable cv;  // a notice queued, or one told
  std::deque<Notice> queue;
  uint64_t queued = 0;  // the number of the last notice queued
  uint64_t told = 0;    // every notice up to this number was told
  bool telling = false;
  std::thread::id teller;
  bool notifier = false;  // the notifier thread runs
};

std::atomic<Notices*> g_notices{nullptr};

// A child of fork() holds none of the locks its parent's notifier takes:
// the fork waits until the notifier is between two steps (every lock of the
// notices and of platform::clock it takes, it takes under the notices' own).
void lock_notices_for_fork() {
  if (Notices* n = g_notices.load()) n->mu.lock();
}
void unlock_notices_after_fork() {
  if (Notices* n = g_notices.load()) n->mu.unlock();
}

// The process's notices. A child of fork() has none of its parent's threads
// (no notifier, maybe a teller that will never finish): it starts notices
// of its own. Never destroyed: the notifier thread waits on them until the
// process ends.
Notices& notices() {
  static const bool fork_handled =
      ::pthread_atfork(lock_notices_for_fork, unlock_notices_after_fork, unlock_notices_after_fork) == 0;
  (void)fork_handled;
  const pid_t pid = ::getpid();
  Notices* n = g_notices.load();
  while (n == nullptr || n->pid != pid) {
    auto* fresh = new Notices(pid, n);
    if (g_notices.compare_exchange_weak(n, fresh)) return *fresh;
    delete fresh;
  }
  return *n;
}

// Queues a notice of `displays` for the listeners registered now; its
// number, or 0 when nobody listens. Holds s.mu, so notices queue in the
// order the changes were made.
uint64_t queue_notice(State& s, std::vector<CGDirectDisplayID> displays) {
  if (displays.empty() || s.listeners.empty()) return 0;
  Notices& n = notices();
  std::lock_guard<std::mutex> g(n.mu);
  n.queue.push_back({std::move(displays), s.listeners});
  return ++n.queued;
}

// Tells the notices up to number `upto`, in order, one at a time, waiting
// while another thread tells. Holds no lock of the server's. Returns at
// once on the thread that is telling already (a listener's own edit): its
// notice comes after the one being told.
void tell_until(Notices& n, uint64_t upto) {
  std::unique_lock<std::mutex> lock(n.mu);
  while (n.told < upto) {
    if (n.telling) {
      if (n.teller == std::this_thread::get_id()) return;
      clock::wait(lock, n.cv, [&] { return !n.telling || n.told >= upto; });
      continue;
    }
    Notice notice = std::move(n.queue.front());
    n.queue.pop_front();
    n.telling = true;
    n.teller = std::this_thread::get_id();
    lock.unlock();
    struct Done {
      Notices& n;
      std::unique_lock<std::mutex>& lock;
      ~Done() {
        lock.lock();
        n.telling = false;
        ++n.told;
        clock::notify_all(n.cv);
      }
    } done{n, lock};
    for (CGDirectDisplayID d : notice.displays) {
      for (const Listener& fn : notice.listeners) fn(d);
    }
  }
}

// The notifier: tells every queued notice nobody else is telling; woken
// when one is queued or told.
void notify_loop(Notices& n) {
  name_this_thread("display-notice");
  std::unique_lock<std::mutex> lock(n.mu);
  while (true) {
    clock::wait(lock, n.cv, [&] { return n.told < n.queued && !n.telling; });
    const uint64_t upto = n.queued;
    lock.unlock();
    tell_until(n, upto);
    lock.lock();
  }
}

// Has the notifier tell what is queued, starting it on first use. Holds no
// lock of the server's. Should it fail to start, the next edit tells what
// waits, and the next queued notice tries again.
void wake_notifier(Notices& n) {
  bool start = false;
  {
    std::lock_guard<std::mutex> g(n.mu);
    start = !n.notifier;
    n.notifier = true;
  }
  if (start && !clock::spawn([&n] { notify_loop(n); })) {
    std::lock_guard<std::mutex> g(n.mu);
    n.notifier = false;
  }
  clock::notify_all(n.cv);
}

// The server's lock, with display-state.json followed first. The displays
// another process reconfigured, and those an edit reconfigured, are queued
// for the listeners before the lock is let go; an edit's are told before it
// ends, a query's by the notifier.
class Access {
 public:
  enum class Kind { Query, Edit };
  explicit Access(State& s, Kind kind = Kind::Query) : s_(s), kind_(kind), lock_(s.mu) {
    changed_ = ensure_current(s);
  }
  ~Access() {
    const uint64_t number = queue_notice(s_, std::move(changed_));
    lock_.unlock();
    if (number == 0) return;
    if (kind_ == Kind::Edit) {
      tell_until(notices(), number);
    } else {
      wake_notifier(notices());
    }
  }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  void also_tell(const std::vector<CGDirectDisplayID>& ids) {
    std::set<CGDirectDisplayID> all(changed_.begin(), changed_.end());
    all.insert(ids.begin(), ids.end());
    changed_.assign(all.begin(), all.end());
  }

 private:
  State& s_;
  const Kind kind_;
  std::unique_lock<std::mutex> lock_;
  std::vector<CGDirectDisplayID> changed_;
};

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
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.seeded = false;
  }
  Access a(s);
}

void set_displays(std::vector<Display> displays) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.base.clear();
  for (const Display& d : displays) {
    if (!d.virtual_display) s.base.push_back(d);
  }
  s.displays = std::move(displays);
  s.seeded = true;
  // The machine keeps the fixture as it is.
  (void)kept_file().edit(
      [&](Json& doc) {
        Json list = Json::array();
        for (Json& e : kept_entries(s.displays)) list.push_back(std::move(e));
        if (doc["displays"] == list) return false;
        doc["displays"] = std::move(list);
        return true;
      },
      &s.applied);
  s.persisted = kept_entries(s.displays);
}

std::vector<Display> displays() {
  State& s = state();
  Access a(s);
  return s.displays;
}

void look(const std::function<void(const std::vector<Display>&)>& fn) {
  State& s = state();
  Access a(s);
  fn(s.displays);
}

std::optional<Display> find(CGDirectDisplayID id) {
  State& s = state();
  Access a(s);
  for (const Display& d : s.displays) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

bool edit(const std::function<void(std::vector<Display>&)>& fn) {
  State& s = state();
  Access a(s, Access::Kind::Edit);
  std::vector<CGDirectDisplayID> changed;
  const bool kept = change_locked(s, fn, changed);
  a.also_tell(changed);
  return kept;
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

void on_change(Listener listener) {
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
  Access a(s);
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
  State& s = state();
  CGError result = kCGErrorSuccess;
  {
    Access a(s, Access::Kind::Edit);
    log_locked(s, call_text("CGCompleteDisplayConfiguration", config_name(config), option));
    auto it = s.open_configs.find(config_number(config));
    if (it == s.open_configs.end()) return kCGErrorIllegalArgument;
    auto staged = std::move(it->second);
    s.open_configs.erase(it);
    bool apply = true;
    if (auto failure = take_scripted_locked(s, "CGCompleteDisplayConfiguration")) {
      result = failure->code;
      apply = failure->takes_effect;
    }
    if (!apply) return result;
    std::vector<CGDirectDisplayID> ignored;
    // A session the machine could not keep did not happen.
    if (!change_locked(
            s, [&](std::vector<Display>& all) {
              for (auto& [display, change] : staged) change(all);
            },
            ignored)) {
      return kCGErrorFailure;
    }
    std::set<CGDirectDisplayID> changed;
    for (const auto& [display, change] : staged) changed.insert(display);
    a.also_tell({changed.begin(), changed.end()});
  }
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
