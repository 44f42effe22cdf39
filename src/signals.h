// A plain kill ends the program the way "quit" does.
//
// SIGTERM and SIGINT are caught; the handler only writes one byte to a pipe
// (the one thing a handler may safely do). The thread "signals" waits on
// that pipe and calls `quit` (the shell's App::exit), so the event loop
// ends as after "quit_app" and the exit handler switches displays back on,
// releases keep-awake, removes virtual displays and restores the colour
// settings. A signal's second arrival takes the system's default action: a
// second Ctrl-C ends a program whose exit does not finish.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace signals {

// Installs the handlers and starts the thread. Error text when the pipe or
// the thread cannot be made; the signals then keep their default action.
// Once per process.
std::optional<std::string> quit_on_signals(std::function<void()> quit);

}  // namespace signals
