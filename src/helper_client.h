// The application's client for the fan helper: one connection per request
// (request()), the daemon's state (status()), modes (set_mode()),
// installing and removing the daemon with administrator rights (install(),
// uninstall()) and the watcher that keeps it in the preferences' mode
// (watch()). Messages are Russian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "helper.h"
#include "json.h"
#include "prefs.h"

namespace helper {

// Sends one request line and returns the text after "ok" (trimmed).
// Errors: "помощник не запущен" (no daemon on the socket), the system's
// text for a send or receive failure (a 20 s receive time-out included),
// "stream did not contain valid UTF-8", "нет ответа" for a reply that is
// neither "ok..." nor "err ...", and the text after "err " otherwise.
Result<std::string> request(std::string_view line);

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
Result<void> install();
// Hands the fans back, unloads the daemon and removes its files (not the log).
Result<void> uninstall();
// Starts the watcher thread: at once and then every 10 s, sends the
// preferences' mode to a running daemon that is in another one.
void watch();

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

// One watcher check. `wanted` is the preferences' mode text; `last_sent`
// the last text this watcher sent successfully (updated here). Returns the
// mode line it sent, if any.
std::optional<std::string> watch_step(const std::string& wanted, std::string& last_sent);

}  // namespace helper
