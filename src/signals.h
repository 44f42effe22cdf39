// A plain kill ends the program the way "quit" does.
//
// SIGTERM and SIGINT are blocked in every thread of the program
// (block_quit_signals, first thing in lib::run, so that every thread
// inherits it), and the thread "signals" waits for them without taking
// them (a signalfd): it asks to quit (`quit`, the shell's App::exit) and
// only then takes the signal. So from the moment kill() returns until the
// program's exit is under way, quit_pending() is true on any thread that
// blocks them, and a start of a second copy that asks this one whether it
// runs is never told yes by a copy that is about to end. The event loop
// ends as after "quit_app" and the exit handler switches displays back on,
// releases keep-awake, removes virtual displays and restores the colour
// settings.
//
// A signal's second arrival takes the system's default action: a second
// Ctrl-C ends a program whose exit does not finish. In a process whose
// threads do not all block the signals (a test that builds the shell
// itself), a thread that does not block one takes it through a handler that
// asks just the same.
//
// Programs the program starts get the signals unblocked again
// (platform/base/subprocess).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace signals {

// Blocks SIGTERM and SIGINT in the calling thread and the threads it starts
// from now on. Before quit_on_signals runs, a kill waits for it.
void block_quit_signals();

// Installs the handlers and starts the thread. Error text when the thread
// or its descriptors cannot be made; the signals then take their default
// action again (and are unblocked in the calling thread). Once per process.
std::optional<std::string> quit_on_signals(std::function<void()> quit);

// Whether SIGTERM or SIGINT has arrived: pending (seen only by a thread
// that blocks them) or taken. Stays true once true.
bool quit_pending();

}  // namespace signals
