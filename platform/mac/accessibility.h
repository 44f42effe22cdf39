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
// event taps away, as the system does. The grant is the machine's, kept in
// machine.json ("accessibility": {"trusted": bool}), so it outlasts the
// program until it is revoked; a section that is not that reads as not
// trusted. The privacy pane of the system
// settings opens when the program runs "open" with its link
// (platform/sim/programs.h).
#pragma once

#include "platform/mac/core_foundation.h"

extern const CFStringRef kAXTrustedCheckOptionPrompt;
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);

namespace platform::accessibility {

}  // namespace platform::accessibility
