#include "platform/sim/osascript.h"

#include <mutex>
#include <optional>
#include <string_view>

#include "platform/sim/call_log.h"
#include "platform/sim/launchctl.h"

namespace platform::osascript {
namespace {

struct Log {
  std::mutex mu;
  bool cancel = false;
  bool missing = false;
  CappedLog<std::vector<std::string>> calls;
  CallLog scripts;
};

Log& log() {
  static Log* l = new Log;
  return *l;
}

// Status 1, with a line feed added to the end of the error text.
Output fail(std::string err) { return Output{1, "", std::move(err) + "\n"}; }

// For example, a statement 60 characters long gives "0:60: ".
std::string prefix(std::string_view statement) { return "0:" + std::to_string(statement.size()) + ": "; }

// The shell script of `do shell script "..." with administrator privileges`;
// nothing when the statement is anything else.
std::optional<std::string> shell_script(std::string_view s) {
  constexpr std::string_view head = "do shell script \"";
  constexpr std::string_view tail = "\" with administrator privileges";
  // The statement must begin with exactly this text; the scan below stops at the first unescaped
  // quote.
  if (s.substr(0, head.size()) != head) return std::nullopt;
  std::string script;
  size_t i = head.size();
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\') {
      script += s[i];
      continue;
    }
    // A backslash as the last character cannot close the string, so the statement is rejected.
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\':
      case '"':
        script += s[i];
        break;
      case 'n':
        script += '\n';
        break;
      case 'r':
        script += '\r';
        break;
      case 't':
        script += '\t';
        break;
      // Unknown escapes reject the whole statement rather than being kept.
      default:
        return std::nullopt;
    }
  }
  // If no closing quote was found, the rest is empty and fails this test, and so does anything
  // after the tail.
  if (s.substr(i) != tail) return std::nullopt;
  return script;
}

std::string trim_newlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::expected<Output, std::error_code> run(const std::vector<std::string>& args) {
  bool cancel;
  {
    std::lock_guard<std::mutex> g(log().mu);
    log().calls.add(args);
    // The call is logged even when the tool is missing; it fails with ENOENT, as a failed start
    // would.
    if (log().missing) return std::unexpected(std::error_code(ENOENT, std::system_category()));
    // Copied so the rest runs without holding the mutex.
    cancel = log().cancel;
  }
  if (args.size() != 2 || args[0] != "-e") return fail("usage: osascript [-e statement | programfile]");
  const std::string& statement = args[1];
  auto script = shell_script(statement);
  // Syntax is checked before the cancel switch, so only a well-formed statement can be cancelled.
  if (!script) return fail(prefix(statement) + "syntax error: A unknown token can’t go here. (-2741)");
  if (cancel) return fail(prefix(statement) + "execution error: User canceled. (-128)");
  // Nothing runs from a simulated Mac's folder that is not the one checked.
  auto tools = launchctl::tools_dir();
  if (!tools) return fail(tools.error());
  // Recorded only after the folder check passes, just before it runs.
  log().scripts.add(*script);
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to /usr/bin:/bin after the tools folder.
  std::string search = tools->string() + ":" + (path && *path ? path : "/usr/bin:/bin");
  // As root's scripts on a Mac, with umask 022 whatever this process's: a
  // folder or file they make is never open to others.
  auto result = subprocess::run({"/bin/sh", "-c", "umask 022 && exec /bin/sh -c \"$0\"", *script}, {{"PATH", search}});
  if (!result) return std::unexpected(result.error());
  // Whatever a successful script wrote to standard error is dropped.
  if (result->status == 0) return Output{0, result->out, ""};
  // Trailing line feeds are cut so the message stays one line: a status of 2 with error output
  // "boom\n" gives "...execution error: boom (2)".
  return fail(prefix(statement) + "execution error: " + trim_newlines(result->err) + " (" +
              std::to_string(result->status) + ")");
}

void set_cancel(bool cancel) {
  std::lock_guard<std::mutex> g(log().mu);
  log().cancel = cancel;
}

void set_missing(bool missing) {
  std::lock_guard<std::mutex> g(log().mu);
  log().missing = missing;
}

std::vector<std::vector<std::string>> calls() { return log().calls.entries(); }

std::vector<std::string> scripts() { return log().scripts.entries(); }

}  // namespace platform::osascript
