/*
 * Records every showImage request in one mutex-guarded list for tests to read. It exports the
 * OSDManager class object, whose function returns a single process-wide manager, or null while the
 * nil switch is on.
 */
#include "osd.h"

#include <atomic>
#include <mutex>

namespace platform::osd {
namespace {

struct State {
  std::mutex mu;
  std::vector<Request> requests;
  std::atomic<bool> nil{false};
};

State& state() {
  static State* s = new State;
  return *s;
}

OSDManager* shared_manager() {
  static OSDManager* manager = new OSDManager;
  // The manager is created on the first call even while the switch is on; the switch only hides
  // it.
  return state().nil ? nullptr : manager;
}

const OSDManagerClass kClass{&shared_manager};

}  // namespace

void OSDManager::showImage(int64_t image, uint32_t onDisplayID, uint32_t priority, uint32_t msecUntilFade,
                           uint32_t filledChiclets, uint32_t totalChiclets, bool locked) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.requests.push_back({image, onDisplayID, priority, msecUntilFade, filledChiclets, totalChiclets, locked});
}

std::vector<Request> requests() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  // Returns a copy, in the order the requests arrived.
  return s.requests;
}

void set_shared_manager_nil(bool nil) { state().nil = nil; }

std::vector<dl::Export> exports() {
  return {{kImage, "OBJC_CLASS_$_OSDManager", const_cast<OSDManagerClass*>(&kClass)}};
}

}  // namespace platform::osd
