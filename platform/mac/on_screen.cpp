#include "platform/mac/on_screen.h"

#include <mutex>

#include "platform/mac/accessibility.h"
#include "platform/mac/accessibility_testing.h"
#include "platform/mac/appkit.h"
#include "platform/mac/appkit_testing.h"
#include "platform/mac/event_tap.h"
#include "platform/mac/event_tap_testing.h"
#include "platform/mac/osd.h"
#include "platform/mac/osd_testing.h"
#include "platform/sim/screen_hooks.h"

namespace platform::on_screen {

void plug_in() {
  // Without call_once, a second plug_in would register every section and action twice.
  static std::once_flag once;
  std::call_once(once, [] {
    accessibility::plug_into_screen();
    appkit::plug_into_screen();
    event_tap::plug_into_screen();
    osd::plug_into_screen();
  });
}

nlohmann::ordered_json sections() { return screen::sections(); }

std::optional<std::string> run_action(const std::string& name, const nlohmann::ordered_json& body) {
  return screen::run_action(name, body);
}

void add_listener(std::function<bool()> listener) { screen::add_listener(std::move(listener)); }

}  // namespace platform::on_screen
