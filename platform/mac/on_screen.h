// The stand-ins that show something on the simulated screen or take a
// person's input there, plugged into its hooks (platform/sim/screen_hooks.h)
// in one place. Whoever builds the shell calls plug_in() and hands the
// screen's hooks to it (lib::screen()); nothing plugs itself in.
//
//   accessibility   section and action "accessibility" (the switch, the pane)
//   appkit          sections "displays" and "banners"; actions "appearance"
//                   and "banner_drag"
//   event_tap       action "media_key"
//   osd             section "osd" (the system's own indicator)
#pragma once

namespace platform::on_screen {

// Once per process; later calls do nothing.
void plug_in();

}  // namespace platform::on_screen
