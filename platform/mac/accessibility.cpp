/*
 * Keeps the accessibility trust flag in the machine section "accessibility" and answers
 * AXIsProcessTrustedWithOptions from it. set_trusted writes the flag and notifies the screen,
 * while plug_into_screen lets the screen set the flag and the pane's open state and shows both
 * with the prompt count. Prompts are counted in a process-wide atomic that nothing resets.
 */
#include "platform/mac/accessibility.h"

#include <atomic>

#include "platform/mac/accessibility_testing.h"
#include "platform/mac/event_tap.h"
#include "platform/mac/event_tap_testing.h"
#include "platform/sim/programs.h"
#include "platform/sim/screen_hooks.h"
#include "platform/sim/sim.h"

const CFStringRef kAXTrustedCheckOptionPrompt = CFSTR("AXTrustedCheckOptionPrompt");

namespace platform::accessibility {
namespace {

constexpr const char* kSection = "accessibility";

struct State {
  std::atomic<int> prompts{0};
};

State& state() {
  // Never deleted, so the counter stays usable even during static destruction at exit.
  static State* s = new State;
  return *s;
}

bool wants_prompt(CFDictionaryRef options) {
  if (!options) return false;
  auto v = static_cast<CFBooleanRef>(CFDictionaryGetValue(options, kAXTrustedCheckOptionPrompt));
  // Only a CFBoolean that is true asks for a prompt; a missing key or a value of another type does
  // not.
  return v && CFGetTypeID(v) == CFBooleanGetTypeID() && CFBooleanGetValue(v);
}

// The screen's switch in the privacy pane, and what it draws.
}  // namespace

void plug_into_screen() {
  screen::add_action("accessibility", [](const screen::Json& body) -> std::optional<std::string> {
    if (body.contains("trusted")) {
      if (!body["trusted"].is_boolean()) return "trusted must be a boolean";
      // Trusted is applied before pane is checked, so a bad pane value is reported after trust has
      // already changed.
      if (!set_trusted(body["trusted"].get<bool>())) return "the system could not keep the setting";
    }
    if (body.contains("pane")) {
      if (!body["pane"].is_boolean()) return "pane must be a boolean";
      programs::set_accessibility_pane_open(body["pane"].get<bool>());
    }
    return std::nullopt;
  });
  screen::add_section("accessibility", [] {
    screen::Json j;
    j["trusted"] = trusted();
    j["prompts"] = prompts();
    j["pane_open"] = programs::accessibility_pane_open();
    return j;
  });
}

bool set_trusted(bool on) {
  const bool was = trusted();
  if (!set_machine_section(kSection, {{"trusted", on}})) return false;
  // Only revoking trust invalidates existing event taps; granting it leaves them alone.
  if (was && !on) event_tap::invalidate_all();
  screen::changed();
  return true;
}

bool trusted() {
  const auto section = machine_section(kSection, {{"trusted", false}});
  const auto it = section.is_object() ? section.find("trusted") : section.end();
  return it != section.end() && it->is_boolean() && it->get<bool>();
}
int prompts() { return state().prompts.load(); }

}  // namespace platform::accessibility

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
  using namespace platform::accessibility;
  const bool ok = trusted();
  // A trusted process never counts a prompt, and counting one does not grant trust.
  if (!ok && wants_prompt(options)) {
    state().prompts.fetch_add(1);
    platform::screen::changed();
  }
  return ok;
}
