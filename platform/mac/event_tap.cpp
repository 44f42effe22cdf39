/*
 * Simulates event taps, their run-loop sources and per-thread run loops, all guarded by one State
 * mutex. A created tap joins the taps list, a source retains it, and adding the source binds the
 * tap to a loop; CFRunLoopRun on that loop's thread pops queued events and calls the tap's
 * callback outside the lock. post() hands each event to the oldest enabled, valid tap that wants
 * system-defined events and whose loop is running, or else straight to system_keys, and every
 * outcome is recorded as a Delivery. disable_all and invalidate_all act for the system, waking
 * loops so they react.
 */
#include "platform/mac/event_tap.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/mac/accessibility.h"
#include "platform/mac/accessibility_testing.h"
#include "platform/mac/event_tap_testing.h"
#include "platform/mac/system_keys.h"
#include "platform/sim/call_log.h"
#include "platform/sim/screen_hooks.h"

const CFStringRef kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

namespace platform::event_tap {
namespace {

namespace cf = platform::cf;

struct Loop;

// A fresh Event is a system-defined event of subtype 8, the subtype whose unremoved events
// record() passes to system_keys.
struct Event : cf::Object {
  Event() : cf::Object(type_id()) {}
  static CFTypeID type_id() {
    static const CFTypeID id = cf::register_type();
    return id;
  }
  CGEventType type = kCGEventSystemDefined;
  int16_t subtype = 8;
  int64_t data1 = 0;
  CGEventFlags flags = 0;
  CGPoint at;
};

// enabled and valid change only under the State mutex; valid never turns back to true, and enabled
// can be true only while valid.
struct Tap : cf::Object {
  Tap() : cf::Object(type_id()) {}
  ~Tap() override;
  static CFTypeID type_id() {
    static const CFTypeID id = cf::register_type();
    return id;
  }
  CGEventTapCallBack callback = nullptr;
  void* user = nullptr;
  CGEventMask mask = 0;
  bool enabled = false;
  bool valid = true;
};

struct Source : cf::Object {
  // The source keeps its own reference to the tap and drops it in its destructor, so the tap
  // outlives every source made from it.
  explicit Source(Tap* t) : cf::Object(type_id()), tap(t) { CFRetain(t); }
  ~Source() override;
  static CFTypeID type_id() {
    static const CFTypeID id = cf::register_type();
    return id;
  }
  Tap* tap;
  // Set once by CFRunLoopAddSource; later adds of the same source are ignored.
  Loop* loop = nullptr;
};

// Whoever pops the entry releases the event, after the callback or when the loop exits.
struct Pending {
  Tap* tap;
  Event* event;  // owned
};

// cv wakes the loop's thread for a queued event, a stop or an invalidation; everything here is
// read under the State mutex.
struct Loop {
  std::condition_variable cv;
  std::deque<Pending> queue;
  std::vector<Source*> sources;
  bool running = false;
  bool stop = false;
};

struct State {
  std::mutex mu;
  // Scan order matters: receiver gives an event to the first qualifying tap in this list.
  std::vector<Tap*> taps;  // alive, oldest first
  CappedLog<Delivery> deliveries;
  CallLog log;
  FailureSwitches<bool> failures;
};

State& S() {
  static State* s = new State;
  return *s;
}

// The last release removes the tap from the list, which is why live_taps counts taps not yet
// released.
Tap::~Tap() {
  std::lock_guard<std::mutex> g(S().mu);
  std::erase(S().taps, this);
}

Source::~Source() {
  {
    std::lock_guard<std::mutex> g(S().mu);
    // Leaving the loop's source list under the lock means has_valid_source stops counting this
    // source before the tap reference goes.
    if (loop) std::erase(loop->sources, this);
  }
  CFRelease(tap);
}

Loop* current_loop() {
  // Run loops live as long as the process: a thread's loop may be looked
  // at by posting threads after it ended.
  thread_local Loop* loop = new Loop;
  return loop;
}

// A loop with no sources, or only sources of invalidated taps, has none, and CFRunLoopRun then
// returns.
bool has_valid_source(const Loop* loop) {
  return std::any_of(loop->sources.begin(), loop->sources.end(), [](const Source* s) { return s->tap->valid; });
}

void record(const Event& e, bool removed) {
  // For data1 0x20A00, key is 2 (brightness up) and bits 8-15 are 0x0A, so down is true; 0x0B
  // there means up.
  const auto key = static_cast<uint16_t>((e.data1 >> 16) & 0xFFFF);
  const bool down = ((e.data1 >> 8) & 0xFF) == 0x0A;
  // What no tap took, the system acts on.
  if (!removed && e.subtype == 8) system_keys::handle(key, down, e.flags, e.at);
  // Every event that reaches this point is logged, removed or not, raw events of other subtypes
  // included.
  S().deliveries.add({key, down, e.flags, e.at, removed});
}

// The loop holding an enabled, valid tap that wants system-defined events.
// Under the lock.
std::optional<std::pair<Tap*, Loop*>> receiver(std::map<Tap*, Loop*>& loops) {
  // Bit 14 of the mask selects system-defined events; a qualifying tap whose loop is not running
  // is passed over for a later one.
  for (Tap* t : S().taps) {
    if (!t->enabled || !t->valid || !(t->mask & (CGEventMask{1} << kCGEventSystemDefined))) continue;
    auto it = loops.find(t);
    if (it != loops.end() && it->second->running) return std::make_pair(t, it->second);
  }
  return std::nullopt;
}

// Every loop ever fetched through CFRunLoopGetCurrent; it never shrinks, and its entries stay
// valid because loops are never freed.
std::vector<Loop*>& all_loops() {
  static auto* v = new std::vector<Loop*>;
  return *v;
}

// Taps with a source added to a loop. Under the lock.
std::map<Tap*, Loop*> loops_of_taps() {
  // A tap whose source was never added is absent, so it cannot receive; with sources on several
  // loops, emplace keeps the first loop found.
  std::map<Tap*, Loop*> out;
  for (Loop* l : all_loops())
    for (Source* s : l->sources) out.emplace(s->tap, l);
  return out;
}

void post(Event* e) {
  // A grant revoked on the Mac (by any process) ends this process's taps
  // before the next event reaches one, as the system does.
  if (!platform::accessibility::trusted()) invalidate_all();
  std::unique_lock<std::mutex> lock(S().mu);
  auto loops = loops_of_taps();
  // Only this one tap receives the event; its loop's thread runs the callback later and releases
  // the event.
  if (auto r = receiver(loops)) {
    r->second->queue.push_back({r->first, e});
    clock::notify_all(r->second->cv);
    return;
  }
  // With no receiver the lock is dropped before record, which calls system_keys::handle, and the
  // event counts as not removed.
  lock.unlock();
  record(*e, false);
  CFRelease(e);
}

}  // namespace

void plug_into_screen() {
  screen::add_action("media_key", [](const screen::Json& body) -> std::optional<std::string> {
    // Every check returns an error text for the screen before anything is posted, so a malformed
    // body posts no event.
    if (!body.contains("key") || !body["key"].is_string()) return "key must be a text";
    auto code = key_code(body["key"].get<std::string>());
    if (!code) return "unknown key";
    for (const char* name : {"option", "shift", "down"}) {
      if (body.contains(name) && !body[name].is_boolean()) return std::string(name) + " must be a boolean";
    }
    // An absent flag reads as false; present ones were checked to be booleans above.
    auto flag = [&](const char* name) { return body.value(name, false); };
    CGEventFlags flags = 0;
    if (flag("option")) flags |= kCGEventFlagMaskAlternate;
    if (flag("shift")) flags |= kCGEventFlagMaskShift;
    // With neither x/y nor display, the point stays value-initialized.
    CGPoint at;
    if (body.contains("x") || body.contains("y")) {
      if (!body.value("x", screen::Json()).is_number() || !body.value("y", screen::Json()).is_number()) return "x and y must be numbers";
      at = {body["x"].get<double>(), body["y"].get<double>()};
    } else if (body.contains("display")) {
      if (!body["display"].is_number_unsigned()) return "display must be a display number";
      // The pointer in the middle of that display.
      const CGRect b = CGDisplayBounds(body["display"].get<uint32_t>());
      // Bounds with origin (1920, 0) and size 1440x900 put the point at (2640, 450).
      at = {b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
    }
    // Without "down" a whole press: down, then up.
    if (body.contains("down")) {
      press(*code, body["down"].get<bool>(), flags, at);
    } else {
      press(*code, true, flags, at);
      press(*code, false, flags, at);
    }
    return std::nullopt;
  });
}

std::optional<uint16_t> key_code(const std::string& name) {
  static const std::map<std::string, uint16_t> names = {{"volume_up", kVolumeUp},
                                                        {"volume_down", kVolumeDown},
                                                        {"brightness_up", kBrightnessUp},
                                                        {"brightness_down", kBrightnessDown},
                                                        {"mute", kMute}};
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

void press(uint16_t key, bool down, CGEventFlags flags, CGPoint at) {
  // Volume down released: (1 << 16) | (0x0B << 8) = 0x10B00.
  post_raw(8, (int64_t{key} << 16) | ((down ? 0x0A : 0x0B) << 8), flags, at);
}

void post_raw(int16_t subtype, int64_t data1, CGEventFlags flags, CGPoint at) {
  // The new event's only reference passes to post, which either queues it for a loop or releases
  // it.
  auto* e = new Event;
  e->subtype = subtype;
  e->data1 = data1;
  e->flags = flags;
  e->at = at;
  post(e);
}

std::vector<Delivery> deliveries() { return S().deliveries.entries(); }

void disable_all(bool by_timeout) {
  std::lock_guard<std::mutex> g(S().mu);
  auto loops = loops_of_taps();
  // Only taps enabled at this moment are touched, so each gets one notice; a tap whose loop is not
  // running is switched off without one.
  for (Tap* t : S().taps) {
    if (!t->enabled) continue;
    t->enabled = false;
    auto it = loops.find(t);
    if (it == loops.end() || !it->second->running) continue;
    // The system tells the tap's callback once.
    auto* e = new Event;
    e->type = by_timeout ? kCGEventTapDisabledByTimeout : kCGEventTapDisabledByUserInput;
    e->subtype = 0;
    it->second->queue.push_back({t, e});
    clock::notify_all(it->second->cv);
  }
}

void invalidate_all() {
  std::vector<Tap*> taps;
  {
    std::lock_guard<std::mutex> g(S().mu);
    // Copied and retained under the lock, then invalidated outside it, because
    // CFMachPortInvalidate takes the same lock; the retain keeps each tap alive if it is released
    // meanwhile.
    taps = S().taps;
    for (Tap* t : taps) CFRetain(t);
  }
  for (Tap* t : taps) {
    CFMachPortInvalidate(reinterpret_cast<CFMachPortRef>(t));
    CFRelease(t);
  }
}

int live_taps() {
  std::lock_guard<std::mutex> g(S().mu);
  return static_cast<int>(S().taps.size());
}

int enabled_taps() {
  std::lock_guard<std::mutex> g(S().mu);
  return static_cast<int>(std::count_if(S().taps.begin(), S().taps.end(), [](Tap* t) { return t->enabled; }));
}

// Each later creation call of that name consumes one of the `times` switches and returns null.
void fail(const std::string& call, int times) { S().failures.add(call, true, times); }
std::vector<std::string> calls() { return S().log.entries(); }

}  // namespace platform::event_tap

using namespace platform::event_tap;

namespace {

// A ref of another type yields null, so the public calls below then do nothing.
Tap* tap_of(CFMachPortRef port) { return const_cast<Tap*>(platform::cf::as<Tap>(port, Tap::type_id())); }
Event* event_of(CGEventRef e) {
  auto* ev = platform::cf::as<Event>(e, Event::type_id());
  return const_cast<Event*>(ev);
}

}  // namespace

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask events_of_interest, CGEventTapCallBack callback, void* user_info) {
  // Logged before any check, so refused creations are listed too.
  S().log.add("CGEventTapCreate(" + std::to_string(tap) + ", " + std::to_string(place) + ", " +
              std::to_string(options) + ", " + std::to_string(events_of_interest) + ")");
  // When a failure switch fires, permission and callback are not checked; a created tap starts
  // disabled and valid.
  if (S().failures.take("CGEventTapCreate") || !platform::accessibility::trusted() || !callback) return nullptr;
  auto* t = new Tap;
  t->callback = callback;
  t->user = user_info;
  t->mask = events_of_interest;
  std::lock_guard<std::mutex> g(S().mu);
  S().taps.push_back(t);
  return reinterpret_cast<CFMachPortRef>(t);
}

void CGEventTapEnable(CFMachPortRef port, bool enable) {
  S().log.add(std::string("CGEventTapEnable(") + (enable ? "true" : "false") + ")");
  Tap* t = tap_of(port);
  if (!t) return;
  std::lock_guard<std::mutex> g(S().mu);
  // An invalidated tap stays off.
  t->enabled = enable && t->valid;
}

bool CGEventTapIsEnabled(CFMachPortRef port) {
  Tap* t = tap_of(port);
  std::lock_guard<std::mutex> g(S().mu);
  return t && t->enabled;
}

CGPoint CGEventGetLocation(CGEventRef event) {
  Event* e = event_of(event);
  return e ? e->at : CGPoint{};
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
  Event* e = event_of(event);
  return e ? e->flags : 0;
}

CGEventType CGEventGetType(CGEventRef event) {
  Event* e = event_of(event);
  return e ? e->type : 0;
}

// Events of other types, such as the disable notices, give none.
std::optional<NSEventSystemDefined> NSEventFromCGEvent(CGEventRef event) {
  Event* e = event_of(event);
  if (!e || e->type != kCGEventSystemDefined) return std::nullopt;
  return NSEventSystemDefined{e->subtype, e->data1};
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
  S().log.add("CFMachPortCreateRunLoopSource");
  Tap* t = tap_of(port);
  // A switch is consumed only for a real tap, because a non-tap port returns before take is
  // reached.
  if (!t || S().failures.take("CFMachPortCreateRunLoopSource")) return nullptr;
  return reinterpret_cast<CFRunLoopSourceRef>(new Source(t));
}

void CFMachPortInvalidate(CFMachPortRef port) {
  S().log.add("CFMachPortInvalidate");
  Tap* t = tap_of(port);
  if (!t) return;
  std::lock_guard<std::mutex> g(S().mu);
  t->valid = false;
  t->enabled = false;
  // Every loop is woken so that one left without a valid source sees that in its wait predicate
  // and returns.
  for (Loop* l : all_loops()) platform::clock::notify_all(l->cv);
}

bool CFMachPortIsValid(CFMachPortRef port) {
  Tap* t = tap_of(port);
  std::lock_guard<std::mutex> g(S().mu);
  return t && t->valid;
}

CFRunLoopRef CFRunLoopGetCurrent() {
  Loop* l = current_loop();
  std::lock_guard<std::mutex> g(S().mu);
  // Registering on first fetch lets loops_of_taps and invalidation find this loop; later fetches
  // add no duplicate.
  if (std::find(all_loops().begin(), all_loops().end(), l) == all_loops().end()) all_loops().push_back(l);
  return reinterpret_cast<CFRunLoopRef>(l);
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef) {
  auto* l = reinterpret_cast<Loop*>(loop);
  auto* s = const_cast<Source*>(platform::cf::as<Source>(source, Source::type_id()));
  if (!l || !s) return;
  std::lock_guard<std::mutex> g(S().mu);
  // A source already added stays on its first loop.
  if (s->loop) return;
  s->loop = l;
  l->sources.push_back(s);
}

void CFRunLoopRun() {
  Loop* l = reinterpret_cast<Loop*>(CFRunLoopGetCurrent());
  std::unique_lock<std::mutex> lock(S().mu);
  // stop is cleared on entry, so a CFRunLoopStop made before this run has no effect on it.
  l->running = true;
  l->stop = false;
  for (;;) {
    // Wakes for a stop, a queued event, or when no source of this loop has a valid tap; a loop
    // with no sources returns at once.
    platform::clock::wait(lock, l->cv, [&] { return l->stop || !l->queue.empty() || !has_valid_source(l); });
    // A stop ends the loop even with events queued; a wake with an empty queue means the sources
    // went invalid.
    if (l->stop || l->queue.empty()) break;
    Pending p = l->queue.front();
    l->queue.pop_front();
    // The callback runs without the lock, so it can call CGEventTapEnable and the other locking
    // calls.
    lock.unlock();
    CGEventRef out = p.tap->callback(nullptr, p.event->type, reinterpret_cast<CGEventRef>(p.event), p.tap->user);
    // A null answer counts as removed; disable notices are not recorded.
    if (p.event->type == kCGEventSystemDefined) record(*p.event, out == nullptr);
    CFRelease(p.event);
    lock.lock();
  }
  l->running = false;
  l->stop = false;
  // What was still queued goes to the system.
  std::deque<Pending> left;
  // Swapped out under the lock, then each leftover is recorded as not removed after unlocking.
  left.swap(l->queue);
  lock.unlock();
  for (Pending& p : left) {
    if (p.event->type == kCGEventSystemDefined) record(*p.event, false);
    CFRelease(p.event);
  }
}

void CFRunLoopStop(CFRunLoopRef loop) {
  auto* l = reinterpret_cast<Loop*>(loop);
  if (!l) return;
  std::lock_guard<std::mutex> g(S().mu);
  // Acts only on a running loop, because CFRunLoopRun clears stop when it starts.
  l->stop = true;
  platform::clock::notify_all(l->cv);
}
