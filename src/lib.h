// Start-up and shutdown of the user application, and its generated context.
//
// run() in order: SIGPIPE ignored (signals.h); the claim on the data folder
// (instance.h: when another copy runs for it, hands over to that copy and
// ends the process); the
// automatic-brightness thread; the shell's builder with the setup hook, the
// window-event handler and the command handler; the context, built on its
// own 8 MiB thread; the application, whose launch link is then published for
// later starts; SIGTERM, SIGINT and SIGHUP bound to App::exit (signals.h);
// the event loop. A quit counts from the moment it is accepted ("quit_app"
// and the menu's Quit too: Builder::quit_commands, MenuItem::quits):
// running.lock says "quitting" before the quit is answered or queued.
// setup() in order: menu-bar item and windows, presence, the 3-second
// start-up thread, login agent, displays left off, display watcher, stored
// warmth, key-tap watchdog, fan-helper watcher, hardware sampler.
// The main window is shown by itself at most once per run: on "main_ready"
// or after 3 s, whichever comes first, and never after --background.
// on_event(Exit) closes the displays to new changes (displays::close), undoes
// a mode switch still waiting for Keep (as its timer would), switches
// displays back on, releases keep-awake, removes virtual displays and
// restores the colour settings, in that order, whether the loop ended by
// "quit", "quit_app" or a signal. The displays' part starts no step later
// than displays::kPutBackTime (10 s) after the exit began; the process ends
// at most 15 s after that begin if the handler has not ended, and 3 s after
// the handler if requests in flight still hold it. When the process ends,
// each display it could not switch back on and each mode it could not put
// back is named on stderr ("Tessaron could not switch display 2 (Orrin
// U27) back on: ..."), and the status is 1; otherwise 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace lib {

using platform::shell::App;

// Runs the user application; returns only when building the application
// failed (the process then ends with status 1: nothing runs, and no copy
// was handed over to).
void run(const std::vector<std::string>& args);

// The shell's setup hook; error text when start-up must stop.
std::optional<std::string> setup(App& app);
// The run-loop event handler.
void on_event(App& app, platform::shell::RunEvent event);
// The shell's context: identifier, main window, security policy, the
// commands each window may call.
platform::shell::Context context();
// The simulated screen, wired into the shell: the stand-ins plug their
// sections and actions into the screen's hooks (platform/mac/on_screen.h:
// "media_key" goes to the event taps, "accessibility" to the trust switch,
// ...), and the shell shows and routes through those hooks.
platform::shell::Screen screen();

// Starts the detached start-up thread that shows the main window after 3 s.
// Error text when the thread cannot be started.
std::optional<std::string> start_delayed_show(App& app);
// "main_ready": runs the once-only show.
void main_ready(App& app);
// The once-only body: shows "main" unless launched at login.
void show_main_once(App& app);

}  // namespace lib
