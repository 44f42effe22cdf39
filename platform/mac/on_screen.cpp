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

namespace platform::on_screen {

void plug_in() {
  static std::once_flag once;
  std::call_once(once, [] {
    accessibility::plug_into_screen();
    appkit::plug_into_screen();
    event_tap::plug_into_screen();
    osd::plug_into_screen();
  });
}

}  // namespace platform::on_screen
