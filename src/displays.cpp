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
// way back to the mode the user last confirmed. When its time is already up,
// or another change took the slot meanwhile, undo it now.
void hand_back(const Pending& taken) {
  std::lock_guard<std::mutex> g(PENDING.mu);
  if (PENDING.value.kind == Pending::Kind::Nothing && waiting_timers().count(taken.generation)) {
    PENDING.value = taken;
    return;
  }
  (void)run_pending(taken);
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

Result<Change> begin_change() {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.closed) return Err("the program is quitting");
  ++g.under_way;
  return Change();
}

void close() {
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mu);
  g.closed = true;
  (void)clk::wait_for(lock, g.cv, kCloseWait, [&g] { return g.under_way == 0; });
}

void reopen_for_tests() {
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mu);
  g.closed = false;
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
  if (!switched) {
    if (same_display) hand_back(*same_display);
    return switched;
  }
  redim(display);
  if (mode != target && revert_secs > 0) arm(display, Pending::Kind::Mode, target, revert_secs);
  return {};
}

Result<void> configure_mode(uint32_t display, int32_t mode) {
  std::lock_guard<std::mutex> g(MODE_LOCK);
  const sys::PrivateApi& api = sys::PRIVATE_API.get();
  constexpr int64_t kWaitMs[] = {0, 150, 300, 600};  // before each attempt
  CGError last = kCGErrorSuccess;
  for (int64_t wait : kWaitMs) {
    if (wait > 0) clk::sleep_ms(wait);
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
  {
    auto guard = lock_off_list();
    OFF_LIST.list = std::move(list);
  }
  if (revert_secs > 0) arm(display, Pending::Kind::Off, 0, revert_secs);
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

}  // namespace displays
