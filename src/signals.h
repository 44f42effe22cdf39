// A plain kill ends the program the way "quit" does.
//
// The quit signals are SIGTERM, SIGINT and SIGHUP (the terminal that
// started the program was closed). SIGINT and SIGHUP only when the program
// was not started with them ignored: under nohup, or as a script's
// background job, they stay ignored, as the user asked.
//
// They are blocked in every thread of the program (block_quit_signals,
// early in lib::run, so that every thread inherits it), and the thread
// "signals" waits for them without taking them (a signalfd): it asks to
// quit (`quit`, the shell's App::exit) and only then takes the signal. So
// from the moment kill() returns until the program's exit is under way,
// quit_pending() is true on any thread that blocks them, and a start of a
// second copy that asks this one whether it runs is never told yes by a
// copy that is about to end. The event loop ends as after "quit_app" and
// the exit handler switches displays back on, releases keep-awake, removes
// virtual displays and restores the colour settings.
//
// Once a quit is under way, a quit signal of another kind is taken and
// changes nothing (a Ctrl-C and a service manager's SIGTERM together must
// not cut the exit short, whichever came first). A signal already taken
// that arrives again kRepeatWindow or more after its first arrival ends the
// program by the system's default action: a second Ctrl-C ends a program
// whose exit does not finish. Sooner, it changes nothing: one Ctrl-C or one
// closed terminal often arrives twice (the terminal signals the whole
// group, and a shell or `timeout` passes the signal on). SIGHUP never ends
// the program that way. The
// dispositions are set before the thread starts, and the thread changes
// them only to end the program that way.
//
// In a process whose threads do not all block the signals (a test that
// builds the shell itself), a thread that does not block one takes it
// through a handler that tells the thread, to the same effect: its first
// arrival asks to quit, its second takes the default action.
//
// SIGPIPE is ignored (ignore_broken_pipes): a write to a socket or pipe
// whose reader went away fails with EPIPE instead of ending the program,
// in the middle of its exit say. SIGQUIT keeps its default action.
//
// Programs the program starts get the signals unblocked again and SIGPIPE
// back at its default (platform/base/subprocess).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace signals {

// How long after its first arrival a quit signal's repeat still counts as
// the same request (virtual time in tests).
inline constexpr std::chrono::seconds kRepeatWindow{1};

// Blocks the quit signals in the calling thread and the threads it starts
// from now on. Before quit_on_signals runs, a kill waits for it.
void block_quit_signals();

// SIGPIPE ignored for the whole process.
void ignore_broken_pipes();

// Installs the handlers, then starts the thread. Error text when the thread
// or its descriptors cannot be made; the signals then take their default
// action again (and are unblocked in the calling thread). Once per process.
std::optional<std::string> quit_on_signals(std::function<void()> quit);

// Whether a quit signal has arrived: pending (seen only by a thread that
// blocks them) or taken. Stays true once true.
bool quit_pending();

}  // namespace signals
