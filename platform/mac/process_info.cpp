/*
 * Builds the shared process-info object from the "process_info" machine section on each call, or
 * returns null when the section says the class is missing.
 */
#include "platform/mac/process_info.h"

#include <atomic>

#include "platform/sim/sim.h"

namespace platform::process_info {

struct NSProcessInfo {
  std::atomic<int64_t> thermal_state{0};
};

const NSProcessInfo* processInfo() {
  const auto section = machine_section("process_info", {{"class", true}, {"thermal_state", 0}});
  if (!section.value("class", false)) return nullptr;
  // One object per process, as the system's; its state is read afresh.
  static NSProcessInfo* shared = new NSProcessInfo;
  const auto state = section.find("thermal_state");
  // A missing or non-integer thermal_state reads as 0; an integer outside 0–3 is kept as it is.
  shared->thermal_state = state != section.end() && state->is_number_integer() ? state->get<int64_t>() : 0;
  return shared;
}

int64_t thermalState(const NSProcessInfo* info) { return info ? info->thermal_state.load() : 0; }

}  // namespace platform::process_info
