// Accessibility trust (ApplicationServices): whether the process may watch
// and change the user's input (event taps need it).
//
//   AXIsProcessTrustedWithOptions(null)      the trust, asked quietly
//   AXIsProcessTrustedWithOptions({kAXTrustedCheckOptionPrompt: true})
//                                            the same; when not trusted the
//                                            system shows its permission prompt
//
// Stand-in side: the person at the simulated screen (or a test) grants and
// revokes the permission with set_trusted; revoking takes the process's
// event taps away, as the system does. The privacy pane of the system
// settings opens when the program runs "open" with its link (pane_open).
#pragma once

#include "core_foundation.h"

extern const CFStringRef kAXTrustedCheckOptionPrompt;
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);

namespace platform::accessibility {

void set_trusted(bool trusted);
bool trusted();
// How often the system prompt was shown.
int prompts();
// Whether the Accessibility pane of the system settings is open.
bool pane_open();
void set_pane_open(bool open);

}  // namespace platform::accessibility
