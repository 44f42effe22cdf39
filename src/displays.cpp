#include "displays.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "bright.h"
#include "platform/base/clock.h"
#include "platform/base/thread_name.h"
#include "remember.h"
#include "store.h"
#include "tray.h"
#include "utf8.h"
#include "vdisplay.h"

namespace displays {

PendingSlot& PENDING = *new PendingSlot;
std::atomic<uint64_t> ARM_GENERATION{0};
std::mutex& MODE_LOCK = *new std::mutex;

namespace {

namespace clk = platform::clock;

constexpr const char* kQuitting = "the program is quitting";
constexpr const char* kOutOfTime = "the exit ran out of time";

// ---- text ----

void trim_end(std::u32string& s) {
  while (!s.empty() && utf8::is_space(s.back())) s.pop_back();
}

std::string clean_name(std::string_view text) {
  std::u32string s;
  for (char32_t c : utf8::code_points(text)) {
    if (!utf8::is_control(c)) s += c;
  }
  const auto first = std::find_if_not(s.begin(), s.end(), utf8::is_space);
  s.erase(s.begin(), first);
  trim_end(s);
  if (s.size() > 64) s.resize(64);
  trim_end(s);
  return utf8::encode(s);
}

// ---- names.json ----

Result<Names> read_names(const json::Json& j) {
  if (!j.is_object()) return Err("names.json is not an object");
  Names names;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return Err("a name is not text");
    names[it.key()] = it.value().get<std::string>();
  }
  return names;
}

json::Json names_to_json(const Names& names) {
  json::Json out = json::Json::object();
  // Sorted, so the file does not reshuffle on every write.
  for (const auto& [key, name] : std::map<std::string, std::string>(names.begin(), names.end())) out[key] = name;
  return out;
}

// ---- switching ----

// Generations whose timers still sleep; guarded by PENDING.mu.
std::set<uint64_t>& waiting_timers() {
  static auto* s = new std::set<uint64_t>;
  return *s;
}

// Writes the gamma transfer again after a switch when the display is dimmed
// or warmed; the system resets it with the mode.
void redim(uint32_t display) {
  const float dim = bright::dim_of(display);
  if (dim < 0.999f || sys::warm_of(display) > 0) (void)sys::set_dim(display, dim);
}

// A switch to a mode number the display does not have would "succeed"
// without changing anything and then arm a timer for nothing.
Result<void> check_mode(uint32_t display, int32_t mode) {
  auto list = modes(display);
  if (!list) return {};  // no list to check against; the switch itself decides
  const bool known = std::any_of(list->begin(), list->end(), [&](const Mode& m) { return m.id == mode; });
  if (!known) return Err("display " + std::to_string(display) + " has no mode " + std::to_string(mode));
  return {};
}

// A switch of the same display failed after taking the earlier switch's
// change: put it back while its timer still sleeps, so the display keeps its
// way back to the mode the user last confirmed. False when its time is
// already up, or another change took the slot meanwhile: the caller undoes
// it now.
bool hand_back(const Pending& taken) {
  std::lock_guard<std::mutex> g(PENDING.mu);
  if (PENDING.value.kind != Pending::Kind::Nothing || !waiting_timers().count(taken.generation)) return false;
  PENDING.value = taken;
  return true;
}

Result<void> configure_mode_until(uint32_t display, int32_t mode, clk::Instant deadline);

bool is_listed(uint32_t display) {
  auto guard = lock_off_list();
  return std::any_of(OFF_LIST.list.begin(), OFF_LIST.list.end(), [&](const Off& o) { return o.id == display; });
}

// ---- what the exit could not put back ----

struct Ledger {
  std::mutex mu;  // never held across a display change, a file write or a print
  std::vector<Unrestored> items;
};

Ledger& ledger() {
  static auto* l = new Ledger;  // never destroyed: the exit's watchdog may read it while the process ends
  return *l;
}

std::vector<Unrestored>::iterator find_item(Ledger& l, Unrestored::Kind kind, uint32_t display) {
  return std::find_if(l.items.begin(), l.items.end(),
                      [&](const Unrestored& u) { return u.kind == kind && u.display == display; });
}

// Something to put back, not back yet: "the exit ran out of time" until
// the attempt says otherwise.
void note_owed(Unrestored::Kind kind, uint32_t display, int32_t mode, std::string name) {
  Ledger& l = ledger();
  std::lock_guard<std::mutex> g(l.mu);
  Unrestored item{kind, display, mode, std::move(name), kOutOfTime};
  if (auto it = find_item(l, kind, display); it != l.items.end()) {
    *it = std::move(item);
  } else {
    l.items.push_back(std::move(item));
  }
}

void note_back(Unrestored::Kind kind, uint32_t display) {
  Ledger& l = ledger();
  std::lock_guard<std::mutex> g(l.mu);
  if (auto it = find_item(l, kind, display); it != l.items.end()) l.items.erase(it);
}

void note_failed(Unrestored::Kind kind, uint32_t display, std::string why) {
  Ledger& l = ledger();
  std::lock_guard<std::mutex> g(l.mu);
  if (auto it = find_item(l, kind, display); it != l.items.end()) it->why = std::move(why);
}

// Puts `display` back to `mode`, noting the outcome for the exit's report.
void switch_back_noted(uint32_t display, int32_t mode, clk::Instant deadline) {
  note_owed(Unrestored::Kind::Mode, display, mode, sys::display_info(display).name.value_or(""));
  if (clk::now() >= deadline) return;
  auto back = configure_mode_until(display, mode, deadline);
  if (!back) {
    note_failed(Unrestored::Kind::Mode, display, back.error().fmt());
    return;
  }
  redim(display);
  note_back(Unrestored::Kind::Mode, display);
}

// Switches `display` on, noting the outcome for the exit's report. The
// caller has it in OFF_LIST.
void switch_on_noted(const Off& off, clk::Instant deadline) {
  note_owed(Unrestored::Kind::Off, off.id, 0, off.name);
  if (clk::now() >= deadline) return;
  auto on = enable(off.id);
  // enable() also fails when the display came on but off.json could not be
  // written: it left OFF_LIST then, and is back.
  if (!on && is_listed(off.id)) {
    note_failed(Unrestored::Kind::Off, off.id, on.error().fmt());
  } else {
    note_back(Unrestored::Kind::Off, off.id);
  }
}

}  // namespace

// ---- records ----

json::Json serialize_mode(const Mode& m) {
  json::Json j = json::Json::object();
  j["id"] = m.id;
  j["width"] = m.width;
  j["height"] = m.height;
  j["pixel_width"] = m.pixel_width;
  j["pixel_height"] = m.pixel_height;
  j["hidpi"] = m.hidpi;
  j["hz"] = m.hz;
  j["depth"] = m.depth;
  j["current"] = m.current;
  return j;
}

json::Json serialize_display(const Display& d) {
  json::Json j = json::Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["system_name"] = d.system_name;
  j["vendor"] = d.vendor;
  j["product"] = d.product;
  j["serial"] = d.serial;
  j["builtin"] = d.builtin;
  j["main"] = d.main;
  j["virtual_display"] = d.virtual_display;
  j["mirror_of"] = json::opt(d.mirror_of);
  j["size_mm"] = json::Json::array({json::f64(d.size_mm.first), json::f64(d.size_mm.second)});
  j["current"] = d.current ? serialize_mode(*d.current) : json::Json(nullptr);
  j["mode_count"] = d.mode_count;
  return j;
}

// ---- listing ----

Result<std::vector<Mode>> modes(uint32_t display) {
  const std::optional<int32_t> current = sys::current_mode(display);
  const auto raw = TRY(sys::cgs_modes(display));
  std::vector<Mode> out;
  out.reserve(raw.size());
  for (const sys::RawMode& r : raw) {
    Mode m;
    m.id = static_cast<int32_t>(r.index);
    m.width = r.width;
    m.height = r.height;
    m.pixel_width = static_cast<uint32_t>(std::round(static_cast<float>(r.width) * r.scale));
    m.pixel_height = static_cast<uint32_t>(std::round(static_cast<float>(r.height) * r.scale));
    m.hidpi = r.scale > 1.0f;
    m.hz = r.hz;
    m.depth = r.depth;
    m.current = current && *current == m.id;
    out.push_back(m);
  }
  return out;
}

std::vector<Display> list() {
  const Names names = load_names();
  std::vector<Display> out;
  for (uint32_t id : sys::online_displays()) {
    const sys::Ident ident = sys::ident(id);
    const sys::DisplayInfo info = sys::display_info(id);
    const std::vector<Mode> display_modes = modes(id).value_or(std::vector<Mode>{});
    Display d;
    d.id = id;
    d.system_name = info.name ? *info.name : ident.builtin ? "Built-in display" : "Display " + std::to_string(id);
    auto custom = names.find(display_key(ident));
    d.name = custom != names.end() ? custom->second : d.system_name;
    d.vendor = ident.vendor;
    d.product = ident.product;
    d.serial = ident.serial;
    d.builtin = ident.builtin;
    d.main = ident.main;
    d.virtual_display = vdisplay::is_ours(id);
    d.mirror_of = ident.mirror_of;
    d.size_mm = ident.size_mm;
    auto current = std::find_if(display_modes.begin(), display_modes.end(), [](const Mode& m) { return m.current; });
    if (current != display_modes.end()) d.current = *current;
    d.mode_count = display_modes.size();
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<int32_t> default_mode_id(uint32_t display) {
  auto list = modes(display);
  if (!list) return std::nullopt;
  auto def = sys::default_mode(display);
  if (!def) return std::nullopt;
  std::optional<Mode> best;
  for (const Mode& m : *list) {
    if (m.width != def->width || m.height != def->height || m.pixel_width != def->pixel_width) continue;
    if (!best || m.hz >= best->hz) best = m;
  }
  if (!best) return std::nullopt;
  return best->id;
}

std::string display_key(const sys::Ident& ident) {
  return std::to_string(ident.vendor) + "-" + std::to_string(ident.product) + "-" + std::to_string(ident.serial);
}

// ---- names ----

Names load_names() { return store::load<Names>(store::NAMES, read_names, Names{}); }

Result<void> set_name(uint32_t display, std::string_view name) {
  const std::string cleaned = clean_name(name);
  auto guard = store::lock(store::NAMES);
  Names names = load_names();
  const std::string key = display_key(sys::ident(display));
  if (cleaned.empty()) {
    names.erase(key);
  } else {
    names[key] = cleaned;
  }
  return store::save(store::NAMES, names_to_json(names));
}

// ---- closing ----

namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int under_way = 0;
  bool closed = false;
  // close() stopped waiting. Written under mu; read without it where a
  // caller holds PENDING (mu comes before PENDING).
  std::atomic<bool> given_up{false};
};

Gate& gate() {
  static auto* g = new Gate;  // never destroyed: threads may change a display while the process ends
  return *g;
}

}  // namespace

Change::~Change() {
  if (!held_) return;
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    --g.under_way;
  }
  clk::notify_all(g.cv);
}

bool Change::given_up() const { return gate().given_up.load(); }

bool Change::leave_to_exit(const std::function<void()>& leave) const {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.given_up.load()) return false;
  leave();
  return true;
}

Result<Change> begin_change() {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.closed) return Err(kQuitting);
  ++g.under_way;
  return Change();
}

void close() {
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mu);
  g.closed = true;
  if (!clk::wait_for(lock, g.cv, kCloseWait, [&g] { return g.under_way == 0; })) g.given_up = true;
}

void reopen_for_tests() {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mu);
  g.closed = false;
  g.given_up = false;
}

// ---- the pending change ----

Pending take(Pending& slot) {
  Pending taken = slot;
  slot.kind = Pending::Kind::Nothing;
  return taken;
}

Result<void> apply_mode(uint32_t display, int32_t mode, uint64_t revert_secs) {
  const Change change = TRY(begin_change());
  const std::optional<int32_t> current = sys::current_mode(display);
  if (!current) return Err("current mode unknown");
  if (*current == mode) return {};
  TRY(check_mode(display, mode));

  int32_t target = *current;
  std::optional<Pending> same_display;
  {
    std::lock_guard<std::mutex> g(PENDING.mu);
    // The exit no longer waits for this switch: it is not begun.
    if (change.given_up()) return Err(kQuitting);
    const Pending taken = take(PENDING.value);
    if (taken.kind == Pending::Kind::Mode && taken.display == display) {
      // A further switch of the same display: its way back stays the mode
      // before the first switch.
      target = taken.mode;
      same_display = taken;
    } else if (taken.kind != Pending::Kind::Nothing) {
      (void)run_pending(taken);
    }
  }

  auto switched = configure_mode(display, mode);
  if (switched) redim(display);
  // What the switch leaves behind: its way back (armed), or the earlier
  // switch's, handed back when this one failed.
  bool handed_back = false;
  const bool left = change.leave_to_exit([&] {
    if (switched && mode != target && revert_secs > 0) arm(display, Pending::Kind::Mode, target, revert_secs);
    if (!switched && same_display) handed_back = hand_back(*same_display);
  });
  if (!left) {
    // The exit has put the displays back without this switch, and will not
    // look again: the display goes back to where the exit would have put it.
    if (switched || same_display) switch_back_noted(display, target, clk::Instant::max());
    return Err(kQuitting);
  }
  if (same_display && !switched && !handed_back) {
    std::lock_guard<std::mutex> g(PENDING.mu);
    (void)run_pending(*same_display);
  }
  return switched;
}

Result<void> configure_mode(uint32_t display, int32_t mode) {
  return configure_mode_until(display, mode, clk::Instant::max());
}

namespace {

// configure_mode, starting no further attempt at or after `deadline`.
Result<void> configure_mode_until(uint32_t display, int32_t mode, clk::Instant deadline) {
  std::lock_guard<std::mutex> g(MODE_LOCK);
  const sys::PrivateApi& api = sys::PRIVATE_API.get();
  constexpr int64_t kWaitMs[] = {0, 150, 300, 600};  // before each attempt
  CGError last = kCGErrorSuccess;
  for (int64_t wait : kWaitMs) {
    if (wait > 0) {
      if (clk::saturating_add(clk::now(), std::chrono::milliseconds(wait)) >= deadline) break;
      clk::sleep_ms(wait);
    }
    if (api.configure_display_mode) {
      CGDisplayConfigRef config = nullptr;
      last = CGBeginDisplayConfiguration(&config);
      if (last == kCGErrorSuccess) {
        (void)api.configure_display_mode(config, display, mode);
        last = CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
        if (last == kCGErrorSuccess) return {};
      }
    }
    // The system may have switched although it reported an error.
    if (sys::current_mode(display) == mode) return {};
  }
  if (!api.configure_display_mode) return Err(error::Error::not_available("CGSConfigureDisplayMode"));
  return Err(error::Error::core_graphics(last));
}

}  // namespace

void arm(uint32_t display, Pending::Kind kind, int32_t mode, uint64_t secs) {
  const uint64_t generation = ARM_GENERATION.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> g(PENDING.mu);
    PENDING.value = Pending{kind, mode, generation, display};
    waiting_timers().insert(generation);
  }
  if (!clk::spawn([secs, generation] { arm_timer(secs, generation); })) {
    // No timer: the change stays pending until confirmed or reverted.
    std::lock_guard<std::mutex> g(PENDING.mu);
    waiting_timers().erase(generation);
  }
}

void arm_timer(uint64_t secs, uint64_t generation) {
  platform::name_this_thread("mode-revert");
  // Sleep until the deadline even when a sleep ends early; a delay too long
  // for the clock waits for ever rather than overflowing.
  const clk::Instant deadline = clk::saturating_add(clk::now(), clk::seconds_saturating(secs));
  for (clk::Instant now = clk::now(); now < deadline; now = clk::now()) clk::sleep_for(deadline - now);

  {
    std::lock_guard<std::mutex> g(PENDING.mu);
    waiting_timers().erase(generation);
    if (PENDING.value.kind == Pending::Kind::Nothing || PENDING.value.generation != generation) return;
    (void)run_pending(take(PENDING.value));
  }
  // No page asked for this change: they all hear of it.
  tray::displays_changed();
}

Result<void> run_pending(const Pending& change) {
  switch (change.kind) {
    case Pending::Kind::Off:
      return enable(change.display);
    case Pending::Kind::Mode:
      TRY(configure_mode(change.display, change.mode));
      redim(change.display);
      return {};
    case Pending::Kind::Nothing:
      break;
  }
  return {};
}

void confirm_mode() {
  Pending taken;
  {
    std::lock_guard<std::mutex> g(PENDING.mu);
    taken = take(PENDING.value);
  }
  if (taken.kind == Pending::Kind::Mode) remember::save(taken.display);
}

Result<void> revert_mode() {
  std::lock_guard<std::mutex> g(PENDING.mu);
  const Pending taken = take(PENDING.value);
  if (taken.kind == Pending::Kind::Nothing) return {};
  return run_pending(taken);
}

Result<uint64_t> reset_all() {
  uint64_t switched = 0;
  for (uint32_t display : sys::online_displays()) {
    if (vdisplay::is_ours(display)) continue;
    const std::optional<int32_t> def = default_mode_id(display);
    if (!def) continue;
    if (sys::current_mode(display) != def) {
      TRY(apply_mode(display, *def, 0));
      ++switched;
    }
    remember::save(display);
  }
  return switched;
}

// ---- switching displays off and on ----

OffList& OFF_LIST = *new OffList;

namespace {

constexpr const char* kEnableFunction = "SLSConfigureDisplayEnabled";

// Switches a display on or off in one configuration transaction: the
// enable function's failure cancels it. Returns the first failing code.
CGError configure_enabled(const sys::PrivateApi& api, uint32_t display, bool enabled) {
  CGDisplayConfigRef config = nullptr;
  CGError rc = CGBeginDisplayConfiguration(&config);
  if (rc != kCGErrorSuccess) return rc;
  rc = api.configure_display_enabled(config, display, enabled);
  if (rc != kCGErrorSuccess) {
    (void)CGCancelDisplayConfiguration(config);
    return rc;
  }
  return CGCompleteDisplayConfiguration(config, kCGConfigureForSession);
}

}  // namespace

std::unique_lock<std::mutex> lock_off_list() { return std::unique_lock<std::mutex>(OFF_LIST.mu); }

std::vector<Off> disabled() {
  auto guard = lock_off_list();
  return OFF_LIST.list;
}

json::Json serialize_off_list(const std::vector<Off>& list) {
  json::Json out = json::Json::array();
  for (const Off& off : list) out.push_back(json::Json{{"id", off.id}, {"name", off.name}});
  return out;
}

Result<std::vector<Off>> read_off_list(const json::Json& value) {
  if (!value.is_array()) return Err(json::invalid_type(value, "a sequence"));
  std::vector<Off> list;
  for (const json::Json& entry : value) {
    if (!entry.is_object()) return Err(json::invalid_type(entry, "struct Off"));
    Off off;
    off.id = TRY(json::field<uint32_t>(entry, "id"));
    off.name = TRY(json::field<std::string>(entry, "name"));
    list.push_back(std::move(off));
  }
  return list;
}

Result<void> save_off_list(const std::vector<Off>& list) { return store::save(store::OFF, serialize_off_list(list)); }

Result<void> disable(uint32_t display, uint64_t revert_secs) {
  const Change change = TRY(begin_change());
  {
    std::lock_guard<std::mutex> g(PENDING.mu);
    if (PENDING.value.kind != Pending::Kind::Nothing) return Err("confirm or revert the last change first");
  }
  std::vector<uint32_t> active;
  {
    auto guard = lock_off_list();
    for (uint32_t d : sys::online_displays()) {
      if (CGDisplayMirrorsDisplay(d) != 0) continue;
      const bool off = std::any_of(OFF_LIST.list.begin(), OFF_LIST.list.end(), [&](const Off& o) { return o.id == d; });
      if (!off) active.push_back(d);
    }
  }
  if (std::find(active.begin(), active.end(), display) == active.end()) return Err("display not found");
  const bool another = std::any_of(active.begin(), active.end(),
                                   [&](uint32_t d) { return d != display && !vdisplay::is_ours(d); });
  if (!another) return Err("cannot turn off the only display");

  const std::string name = sys::display_info(display).name.value_or("Display " + std::to_string(display));
  std::vector<Off> list = disabled();
  list.push_back(Off{display, name});
  TRY(save_off_list(list));

  const sys::PrivateApi& api = sys::PRIVATE_API.get();
  if (!api.configure_display_enabled) {
    (void)save_off_list(disabled());
    return Err(error::Error::not_available(kEnableFunction));
  }
  if (CGError rc = configure_enabled(api, display, false); rc != kCGErrorSuccess) {
    (void)save_off_list(disabled());
    return Err(error::Error::core_graphics(rc));
  }
  const bool left = change.leave_to_exit([&] {
    {
      auto guard = lock_off_list();
      OFF_LIST.list = list;
    }
    if (revert_secs > 0) arm(display, Pending::Kind::Off, 0, revert_secs);
  });
  if (!left) {
    // The exit has switched the displays back on without this one, and
    // will not look again. Listed, so that a write of off.json keeps it
    // while it is off.
    {
      auto guard = lock_off_list();
      if (std::none_of(OFF_LIST.list.begin(), OFF_LIST.list.end(), [&](const Off& o) { return o.id == display; })) {
        OFF_LIST.list.push_back(Off{display, name});
      }
    }
    switch_on_noted(Off{display, name}, clk::Instant::max());
    return Err(kQuitting);
  }
  return {};
}

Result<void> enable(uint32_t display) {
  const sys::PrivateApi& api = sys::PRIVATE_API.get();
  if (!api.configure_display_enabled) return Err(error::Error::not_available(kEnableFunction));
  if (CGError rc = configure_enabled(api, display, true); rc != kCGErrorSuccess) {
    return Err(error::Error::core_graphics(rc));
  }
  {
    auto guard = lock_off_list();
    std::erase_if(OFF_LIST.list, [&](const Off& o) { return o.id == display; });
  }
  return save_off_list(disabled());
}

void enable_all() {
  for (const Off& off : disabled()) (void)enable(off.id);
}

void restore_left_off() {
  const auto left = store::load<std::optional<std::vector<Off>>>(
      store::OFF, [](const json::Json& v) -> Result<std::optional<std::vector<Off>>> { return TRY(read_off_list(v)); },
      std::nullopt);
  if (!left || left->empty()) return;
  // A display that could not be switched on for a reason that may pass
  // stays in the file, so the next start tries it again instead of
  // forgetting it is off; one the system does not know (gone: an illegal
  // argument) is dropped, or it would stay in the file for ever.
  std::vector<Off> still_off;
  const sys::PrivateApi& api = sys::PRIVATE_API.get();
  for (const Off& off : *left) {
    const CGError rc = api.configure_display_enabled ? configure_enabled(api, off.id, true) : kCGErrorFailure;
    if (rc != kCGErrorSuccess && rc != kCGErrorIllegalArgument) still_off.push_back(off);
  }
  // Still off, so this run's list has them too: the exit tries them again,
  // and switching another display off or on rewrites the file with them.
  {
    auto guard = lock_off_list();
    for (const Off& off : still_off) {
      const bool listed =
          std::any_of(OFF_LIST.list.begin(), OFF_LIST.list.end(), [&](const Off& o) { return o.id == off.id; });
      if (!listed) OFF_LIST.list.push_back(off);
    }
  }
  if (still_off.size() != left->size()) (void)save_off_list(still_off);
}

// ---- putting back at exit ----

std::string describe(const Unrestored& item) {
  const std::string id = std::to_string(item.display);
  std::string who = "display " + id;
  if (!item.name.empty() && item.name != "Display " + id) who += " (" + item.name + ")";
  if (item.kind == Unrestored::Kind::Off) return "could not switch " + who + " back on: " + item.why;
  return "could not put " + who + " back to mode " + std::to_string(item.mode) + ": " + item.why;
}

void put_back(clk::Instant deadline) {
  // All of it is owed before anything is tried, so what the exit has no
  // time for is reported too.
  const std::vector<Off> off = disabled();
  for (const Off& o : off) note_owed(Unrestored::Kind::Off, o.id, 0, o.name);
  {
    std::lock_guard<std::mutex> g(PENDING.mu);
    // Taken whatever it is, so its timer finds nothing: a mode switch goes
    // back now, as the timer would have put it back (the program that could
    // confirm it is going); a display switched off is in OFF_LIST.
    const Pending taken = take(PENDING.value);
    if (taken.kind == Pending::Kind::Mode) switch_back_noted(taken.display, taken.mode, deadline);
  }
  for (const Off& o : off) switch_on_noted(o, deadline);

  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mu);
  const clk::Instant now = clk::now();
  if (now < deadline) (void)clk::wait_for(lock, g.cv, deadline - now, [&g] { return g.under_way == 0; });
}

std::vector<Unrestored> unrestored() {
  Ledger& l = ledger();
  std::lock_guard<std::mutex> g(l.mu);
  std::vector<Unrestored> out = l.items;
  std::stable_partition(out.begin(), out.end(), [](const Unrestored& u) { return u.kind == Unrestored::Kind::Mode; });
  return out;
}

}  // namespace displays
