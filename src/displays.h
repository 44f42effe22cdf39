// The online displays, their modes and names, and mode switching behind the
// confirm-or-revert rule.
//
// Listing ("list_displays", "list_modes"): every call reads the online list
// (at most 32 displays), identity facts, mode lists and names.json afresh.
// A mode's `id` is its number in the private mode list, the value that
// "set_mode" takes back; pixel sizes are points times the backing scale.
// A display's name is its custom name (names.json, keyed by the display key
// "vendor-product-serial"), else the system's product name, else
// "Built-in display" or "Display <id>".
//
// Switching (apply_mode): one revertible change exists for the whole
// program (PENDING). A switch with revert seconds above 0 arms a timer that
// puts the previous mode back unless confirm_mode() comes first;
// revert_mode() puts it back at once. A switch on another display first
// undoes the pending change; a further switch on the same display keeps the
// first switch's previous mode as the revert target (and when that further
// switch fails, the first switch's undo stays armed). Timers carry a
// generation number and act only while it is still the pending one.
//
// Lock order: PENDING before MODE_LOCK (and the gamma and off-list locks
// that an undo takes); nothing takes PENDING while holding those. The
// closing gate's own lock comes before PENDING (Change::leave_to_exit).
//
// Closing (at exit): close() refuses every new change from then on with
// "the program is quitting", the text of a program that is quitting:
// switching a mode (apply_mode, so "set_mode", "reset_modes", a profile and
// the display watcher), switching a display off (disable) and making a
// virtual display (vdisplay::enable_flexible_hidpi). Putting things back
// still works (revert_mode and the revert timer, enable, enable_all,
// vdisplay::destroy). It waits for the changes already under way, so the
// exit handler's restore comes after them and nothing changes a display
// after it; at most kCloseWait, so a change that hangs cannot hold up the
// exit. A change never waits on the main thread or on the exit, so the
// exit handler, on the main thread, can close.
//
// A change that ends after close() stopped waiting for it is kept by
// nobody: a mode switch not yet begun is refused, and one that landed is
// switched back by the change itself (to the mode the exit would have put
// back), which answers "the program is quitting"; what it cannot put back
// is reported with the exit's own failures (unrestored()).
//
// Putting back (put_back, at exit): the mode switch still waiting for Keep
// is undone, as its timer would have undone it, then every display of
// OFF_LIST is switched back on; no step starts after the deadline the exit
// gives, and each one ends within the time a display change may take (the
// simulated Mac's state lock is tried for 2 s). Then it waits, until the
// same deadline, for the changes close() gave up on. What is not back by
// then is listed by unrestored(): a display still off stays in off.json,
// so the next start switches it on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "json.h"
#include "platform/base/clock.h"
#include "sys.h"

namespace displays {

// ---- records ----

struct Mode {
  int32_t id = 0;
  uint32_t width = 0;  // points
  uint32_t height = 0;
  uint32_t pixel_width = 0;
  uint32_t pixel_height = 0;
  bool hidpi = false;
  uint32_t hz = 0;  // 0 when the system gives none
  uint32_t depth = 0;
  bool current = false;
};

struct Display {
  uint32_t id = 0;
  std::string name;         // custom name, else system_name
  std::string system_name;  // product name, else "Built-in display" / "Display <id>"
  uint32_t vendor = 0;
  uint32_t product = 0;
  uint32_t serial = 0;
  bool builtin = false;
  bool main = false;
  bool virtual_display = false;  // one of the program's own
  std::optional<uint32_t> mirror_of;
  std::pair<double, double> size_mm;
  std::optional<Mode> current;
  uint64_t mode_count = 0;
};

// The reply objects, keys in field order.
json::Json serialize_mode(const Mode& mode);
json::Json serialize_display(const Display& display);

// ---- listing ----

// The display's modes in private-list order. Fails when the private mode
// list is not available.
Result<std::vector<Mode>> modes(uint32_t display);
// Every online display; never fails (an unreadable list gives none).
std::vector<Display> list();
// The mode matching the system's default size with the highest refresh
// rate (the later one on a tie).
std::optional<int32_t> default_mode_id(uint32_t display);

// "vendor-product-serial" in decimal.
std::string display_key(const sys::Ident& ident);

// ---- names ----

using Names = std::unordered_map<std::string, std::string>;
// names.json; empty when missing or unreadable.
Names load_names();
// Stores a custom name: control characters dropped, white space trimmed,
// at most 64 characters. An empty result removes the display's name.
Result<void> set_name(uint32_t display, std::string_view name);

// ---- the pending change ----

struct Pending {
  enum class Kind { Nothing, Mode, Off };
  Kind kind = Kind::Nothing;
  int32_t mode = 0;         // the mode to restore (Mode); 0 for Off
  uint64_t generation = 0;  // of the timer that belongs to this change
  uint32_t display = 0;
};

struct PendingSlot {
  std::mutex mu;
  Pending value;
};
extern PendingSlot& PENDING;
// Takes the change out of the slot (the caller holds its lock).
Pending take(Pending& slot);

// Each arming takes the next value; the first gets 1.
extern std::atomic<uint64_t> ARM_GENERATION;
// Held for a whole configure_mode, so that switches never overlap.
extern std::mutex& MODE_LOCK;

// ---- closing ----

// A change under way: close() waits until it is destroyed.
class Change {
 public:
  Change(Change&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Change& operator=(Change&&) = delete;
  ~Change();

  // True once close() has stopped waiting for this change.
  bool given_up() const;
  // Runs `leave` (it records what the change leaves for the exit to put
  // back: a pending change, a display switched off) unless close() has
  // stopped waiting for this change; false then, without running it, and
  // the change puts back what it did itself. Close cannot give up while
  // `leave` runs, so keep it short.
  bool leave_to_exit(const std::function<void()>& leave) const;

 private:
  friend Result<Change> begin_change();
  Change() : held_(true) {}
  bool held_;
};
// A change may start: its ticket, or "the program is quitting" once closed.
Result<Change> begin_change();
inline constexpr std::chrono::seconds kCloseWait{5};
// Refuses new changes for good, then waits (at most kCloseWait) for those
// under way. Once per exit; a second call only waits again.
void close();
// Tests only: opens the displays to changes again, for the next test in
// the same process.
void reopen_for_tests();

// ---- putting back at exit ----

// How long after the exit begins its put-back may start a step.
inline constexpr std::chrono::seconds kPutBackTime{10};

// Something the exit could not put back.
struct Unrestored {
  enum class Kind { Off, Mode };
  Kind kind = Kind::Off;
  uint32_t display = 0;
  int32_t mode = 0;  // Mode: the mode the display should be back in
  std::string name;  // the display's name; empty when unknown
  std::string why;   // the failure, or "the exit ran out of time"
  bool operator==(const Unrestored&) const = default;
};
// "could not switch display 2 (Orrin U27) back on: WHY",
// "could not put display 3 (Orrin F24) back to mode 0: WHY".
std::string describe(const Unrestored& item);

// After close(): puts back the pending mode switch and the displays of
// OFF_LIST (see above), starting no step at or after `deadline`, then
// waits until `deadline` at most for the changes close() gave up on.
void put_back(platform::clock::Instant deadline);
// What is not back now, mode switches first: put_back's failures and what
// it had no time for, and a late change's own put-back that failed or has
// not ended yet. Safe to call from any thread at any time.
std::vector<Unrestored> unrestored();

// ---- switching ----

// Switches `display` to `mode`; with revert_secs above 0 the change is
// revertible (see above). Errors: "the program is quitting" (closed, or
// ended after the exit stopped waiting for it: switched back), "current
// mode unknown", "display D has no mode M", or those of configure_mode.
Result<void> apply_mode(uint32_t display, int32_t mode, uint64_t revert_secs);
// The bare switch: up to four attempts, 150, 300 and 600 ms apart; an
// attempt whose calls fail still counts when the display then reports the
// mode.
Result<void> configure_mode(uint32_t display, int32_t mode);
// Records a pending change and starts its timer.
void arm(uint32_t display, Pending::Kind kind, int32_t mode, uint64_t secs);
// The timer body: after `secs`, undoes the pending change if it is still
// the one of `generation`.
void arm_timer(uint64_t secs, uint64_t generation);
// Undoes a change the caller has taken.
Result<void> run_pending(const Pending& change);

void confirm_mode();
Result<void> revert_mode();
// Every display (not the program's virtual ones) back to its default mode,
// without a timer; stops at the first failure. Returns how many switched.
Result<uint64_t> reset_all();

// ---- switching displays off and on ----
//
// A display switched off stays connected but leaves the online list. It is
// written to off.json first, then switched off, then added to OFF_LIST;
// with revert seconds above 0 it is also the pending change, and the timer
// switches it back on unless confirm_mode() comes first. Refusals, checked
// in this order, change nothing:
//   "the program is quitting"                    closed (see above)
//   "confirm or revert the last change first"   a change is pending
//   "display not found"                          not online, already off, or
//                                                mirroring another display
//   "cannot turn off the only display"           no other display would stay
//                                                on (our virtual displays
//                                                don't count)
// When the switch itself fails, off.json is written back without it.
//
// At start-up restore_left_off() switches on whatever an earlier run left
// in off.json and takes out of the file those it switched on; one that
// could not be switched on stays in the file and joins OFF_LIST, so
// "displays_off" lists it, a later write of off.json keeps it and the exit
// tries it again. At exit enable_all() (and put_back) switches on every
// display of OFF_LIST.
//
// off.json: [{"id": 2, "name": "..."}, ...] in the order they went off.
// Lock order: PENDING before OFF_LIST; OFF_LIST is never held across a
// display configuration or a file write.

struct Off {
  uint32_t id = 0;
  std::string name;  // the system's product name when switched off, else "Display <id>"
  bool operator==(const Off&) const = default;
};

struct OffList {
  std::mutex mu;
  std::vector<Off> list;
};
extern OffList& OFF_LIST;
// Locks OFF_LIST for the caller.
std::unique_lock<std::mutex> lock_off_list();

Result<void> disable(uint32_t display, uint64_t revert_secs);
// Switches a display on and drops it from OFF_LIST and off.json; a display
// that is not listed is simply switched on. Returns the file's error, if
// any, although the display is on.
Result<void> enable(uint32_t display);
// A copy of OFF_LIST.
std::vector<Off> disabled();
// At exit: enable() for every listed display, errors ignored.
void enable_all();
// At start-up: switches on every display in off.json and keeps in the file
// only those that could not be switched on (the file is left alone when
// none was); those are added to OFF_LIST.
void restore_left_off();

// off.json through the settings store ("no data folder" without HOME).
Result<void> save_off_list(const std::vector<Off>& list);
json::Json serialize_off_list(const std::vector<Off>& list);
// The list from JSON; "invalid type: ..., expected struct Off" and the like.
Result<std::vector<Off>> read_off_list(const json::Json& value);

}  // namespace displays
