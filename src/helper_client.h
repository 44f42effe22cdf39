// The application's client for the fan helper: one connection per request
// (request()), the daemon's state (status()), modes (set_mode()),
// installing and removing the daemon with administrator rights (install(),
// uninstall()) and the watcher that keeps it in the preferences' mode
// (watch()). Messages are Russian.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "helper.h"
#include "json.h"
#include "prefs.h"

namespace helper {

// Sends one request line and returns the text after "ok" (trimmed).
// Errors: "помощник не запущен" (no daemon on the socket, or none that
// took the connection within the exchange's 20 s), the system's
// text for a send or receive failure (a time-out included: each send may
// take 3 s, and the whole exchange 20 s, so a daemon that trickles its
// reply byte by byte ends like a silent one, with EAGAIN's text),
// "stream did not contain valid UTF-8", "нет ответа" for a reply that is
// neither "ok..." nor "err ...", and the text after "err " otherwise; on
// the simulated Mac, "the helper's socket path in the simulated Mac is too
// long ..." when its folder lies too deep for a socket address (107 bytes).
Result<std::string> request(std::string_view line);
// The same exchange, telling a refusal apart from a failure: a reply
// "ok..." is {true, text after "ok"}, "err X" is {false, X}; the other
// failures of request() are errors.
struct Reply {
  bool ok = false;
  std::string text;
};
Result<Reply> exchange(std::string_view line);

struct Status {
  bool installed = false;  // the launchd property list exists
  bool running = false;    // the daemon answered "status" readably
  bool outdated = false;   // ... with another protocol version
  std::optional<HelperState> state;
};
json::Json status_json(const Status& status);
// Never fails: a daemon that does not answer is simply not running.
Status status();
// Sends "mode " + text; the reply's payload is dropped.
Result<void> set_mode(std::string_view mode);
// The mode text the fan preferences ask for ("auto" for anything unusable):
// "manual " + min(manual, 100); "custom " + the normalised curve when it
// parses; "curve " + cool/quiet, balanced for any other profile.
std::string prefs_mode(const prefs::Prefs& prefs);
std::string prefs_mode(std::string_view fan_mode, std::string_view fan_profile, uint8_t fan_manual,
                       std::string_view fan_custom);

// Runs a shell script as root through the administrator prompt.
// "отменено" when the user cancels the prompt; otherwise the script's
// error output (trimmed) when it fails.
Result<void> run_as_admin(std::string_view script);
// The same, with every failure in osascript's own words (trimmed), a
// cancelled prompt included.
Result<void> run_as_admin_verbatim(std::string_view script);
// Copies this executable into place, writes the launchd property list and
// loads it, then waits up to 20 × 250 ms for the new daemon to answer.
// Installs nothing where the daemon's socket path is too long (request()).
Result<void> install();
// Hands the fans back, unloads the daemon and removes its files (not the
// log). From its start the watcher sends nothing (its "mode auto" is no
// restarted daemon to put back in mode); its "mode auto" goes once the
// exchanges in flight under the fan-mode lock have ended: one exchange's
// 20 s at most for a daemon that does not answer (a change whose line went
// unanswered sends nothing more), and a put-back's exchange after a change
// the daemon answered "err" to or whose save failed.
Result<void> uninstall();

// ---- fan-mode changes and the watcher ----
//
// The watcher reads the mode the preferences ask for, asks the daemon for
// its status and sends the wanted mode when the daemon runs another. A
// change ("fan_apply" sends a mode and then saves the fan preferences)
// that lands between the watcher's read and the daemon's answer would look
// like a daemon out of step, and the watcher would put the older mode back.
// So the two take turns: a change runs under the fan-mode lock and is
// counted; the watcher reads the preferences with the count, asks for the
// status without the lock (a slow daemon holds up no change), and then,
// under the lock, sends only when no change was counted meanwhile.
// Lock order: the fan-mode lock before the preferences' lock.

// Runs `change` (sending a mode, saving the fan preferences) with the
// fan-mode lock held and counts it as a change.
void change_fan_mode(const std::function<void()>& change);
// Counts a change of the fan preferences that sends no mode ("prefs_set")
// without waiting for the lock: it runs on the main thread, which a send
// to a slow daemon must not hold up. A watcher pass that read the
// preferences before it sends nothing, unless its send had begun; the
// next pass, 10 s later, sends the new mode whatever it sent before.
void fan_prefs_changed();

// Starts the watcher thread: at once and then every 10 s, one watch_step().
void watch();

// Whether the watcher sends `wanted` to a daemon running `current`, having
// last sent `last_sent`: not when the daemon runs it already; the line it
// sent last only to a daemon back in "auto" (restarted), since another mode
// was then set on purpose by someone else.
bool should_send(const std::string& wanted, const std::string& current, const std::string& last_sent);
// What the watcher keeps from one pass to the next.
struct WatchMemory {
  // The last mode text the daemon answered "ok" to; a refusal or a lost
  // reply leaves it, so the line goes again unless the next status shows
  // the daemon runs it. Cleared by any change counted since the last pass:
  // a change may have sent another mode, so a daemon found in a mode other
  // than the preferences' is then put back even in the line sent last.
  std::string last_sent;
  uint64_t changes_seen = 0;  // the change count at the last pass
};
// One watcher pass, as above (updates `memory`). Sends nothing while an
// uninstall() is under way. Returns the mode line it sent, if any.
std::optional<std::string> watch_step(WatchMemory& memory);

// ---- pieces of the above, for the scripts and the watcher ----

// Single-quoted for /bin/sh: it's → 'it'\''s'.
std::string shell_quote(std::string_view text);
// AppleScript string escaping: \ → \\, then " → \".
std::string applescript_escape(std::string_view text);
// The property list's three lines.
std::string plist_text(uint32_t uid);
// The root script that installs the executable at `exe` for user `uid`.
std::string install_script(std::string_view exe, uint32_t uid);
std::string uninstall_script();

}  // namespace helper
