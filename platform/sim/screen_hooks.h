// Plug-in points of the simulated screen for the stand-ins that show
// something on it (native banners, the system's own indicator) or take a
// person's input there (the media keys, the Accessibility switch). The shell
// knows none of them, nor this file: whoever builds it hands it sections(),
// run_action() and add_listener() as platform/mac/on_screen.h passes them on
// (lib::screen()); it sends the sections with its state and hands the
// actions it does not know itself to the handlers registered here. The
// stand-ins register in one place, platform/mac/on_screen.h.
//
//   screen::add_section("banners", [] { return banner_state(); });
//   screen::add_action("media_key", [](const Json& body) -> std::optional<std::string> { ... });
//   screen::changed();  // every open screen re-reads the sections
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace platform::screen {

using Json = nlohmann::ordered_json;

// A screen action {"action": NAME, ...}. Answers an error text for a body it
// cannot use (the shell sends it as a 400), nothing when done.
using Action = std::function<std::optional<std::string>(const Json& body)>;

// Registers (or replaces) the handler of the action `name`.
void add_action(const std::string& name, Action handler);
// Runs the handler of `name`; none registered: "unknown action".
std::optional<std::string> run_action(const std::string& name, const Json& body);

// Registers (or replaces) a named section of the screen's state.
void add_section(const std::string& name, std::function<Json()> read);
// Every section, read now: {"banners": ..., "osd": ...}.
Json sections();

// Listeners are told when a section changed; the shell pushes its state to
// every open screen then. A listener that answers false is dropped.
void add_listener(std::function<bool()> listener);
void changed();

}  // namespace platform::screen
