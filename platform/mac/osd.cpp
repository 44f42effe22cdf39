/*
 * Records each showImage request of the simulated OSD manager and shows the newest one as the
 * screen's "osd" section. showImage adds to a capped log and stamps the time under the state's
 * mutex, then tells the screen it changed. osd_json reads that state under the same mutex. A test
 * can turn the shared manager to null.
 */
#include "platform/mac/osd.h"

#include <atomic>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/mac/osd_testing.h"
#include "platform/sim/call_log.h"
#include "platform/sim/screen_hooks.h"

namespace platform::osd {
namespace {

struct State {
  std::mutex mu;
  // A long session of key presses keeps only the latest requests.
  CappedLog<Request> requests{4096};
  clock::Instant last_at{};
  std::atomic<bool> nil{false};
};

State& state() {
  // Never destroyed, so calls made during process exit still find it.
  static State* s = new State;
  return *s;
}

OSDManager* shared_manager() {
  static OSDManager* manager = new OSDManager;
  // The same object comes back each time nil is clear; setting nil hides it without destroying it.
  return state().nil ? nullptr : manager;
}

const OSDManagerClass kClass{&shared_manager};

// The screen draws the latest request until it fades.
screen::Json osd_json() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  screen::Json j;
  // Every request counts, so the screen sees a new one however many came
  // before.
  j["count"] = s.requests.added();
  if (const std::optional<Request> newest = s.requests.newest()) {
    const Request& r = *newest;
    j["display"] = r.display;
    j["image"] = r.image;
    j["filled"] = r.filled;
    j["total"] = r.total;
    j["msec_until_fade"] = r.msec_until_fade;
    // Age of the newest request, measured from last_at, which showImage sets in the same locked
    // step as the add.
    j["age_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - s.last_at).count();
  }
  return j;
}

}  // namespace

void plug_into_screen() {
  screen::add_section("osd", osd_json);
}

void OSDManager::showImage(int64_t image, uint32_t onDisplayID, uint32_t priority, uint32_t msecUntilFade,
                           uint32_t filledChiclets, uint32_t totalChiclets, bool locked) {
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.requests.add({image, onDisplayID, priority, msecUntilFade, filledChiclets, totalChiclets, locked});
    s.last_at = clock::now();
  }
  // Called after the lock is released, so whatever screen::changed runs can take the mutex again.
  screen::changed();
}

std::vector<Request> requests() { return state().requests.entries(); }

void set_shared_manager_nil(bool nil) { state().nil = nil; }

std::vector<dl::Export> exports() {
  return {{kImage, "OBJC_CLASS_$_OSDManager", const_cast<OSDManagerClass*>(&kClass)}};
}

}  // namespace platform::osd
