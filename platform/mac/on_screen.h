// The stand-ins that show something on the simulated screen or take a
// person's input there, plugged into its hooks (platform/sim/screen_hooks.h)
// in one place. Whoever builds the shell calls plug_in() and hands the
// screen's hooks below to it (lib::screen()); nothing plugs itself in.
//
//   accessibility   section and action "accessibility" (the switch, the pane)
//   appkit          sections "displays" and "banners"; actions "appearance"
//                   and "banner_drag"
//   event_tap       action "media_key"
//   osd             section "osd" (the system's own indicator)
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace platform::on_screen {

// Once per process; later calls do nothing.
void plug_in();

// The screen's hooks, for the shell. Every section, read now:
// {"banners": ..., "osd": ...}.
nlohmann::ordered_json sections();
// Runs the screen action `name` ("media_key", ...): an error text for a body
// it cannot use, "unknown action" when nothing handles it, nothing when done.
std::optional<std::string> run_action(const std::string& name, const nlohmann::ordered_json& body);
// `listener` is told when a section changed; it answers false to be dropped.
void add_listener(std::function<bool()> listener);

}  // namespace platform::on_screen
