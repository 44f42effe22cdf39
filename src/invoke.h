// The command bridge: the one handler the shell calls for every command of
// every page.
//
// A page calls a command by name with a JSON object of named arguments and
// gets exactly one reply: a JSON value, or the error's text. The 59 names
// are matched exactly. Each command runs in one of three places:
//   Main  in the handler, on the main thread (blocks the event loop while
//         it runs; kept for quick work)
//   Task  on the asynchronous runtime: arguments are read there, the work
//         runs on the blocking pool, and the reply is sent when it ends
//   Async on a runtime worker without the pool ("banner_move", which waits
//         for the main thread)
//
// Arguments are read one by one in the command's order; the first bad one
// is answered with an argument error and nothing runs:
//   invalid args `display` for command `list_modes`: command list_modes missing required key display
//   invalid args `code` for command `ddc_read`: invalid value: integer `300`, expected u8
//
// Where to find a command: the table in invoke.cpp lists every name with
// where it runs and its handler; each handler reads the arguments, calls the
// owning module and returns the reply (or the pool work that makes it), and
// the dispatcher sends it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "json.h"
#include "platform/shell/shell.h"

namespace invoke {

using platform::shell::App;
using platform::shell::Invoke;

enum class Runs { Main, Task, Async };

// Blocking work for the pool; its outcome is the reply. When it ends
// abnormally the reply is the runtime's text, or `on_abnormal`'s value when
// one is given.
struct PoolWork {
  std::function<Result<json::Json>()> work;
  std::function<json::Json()> on_abnormal;
};

// What a handler gives back for the dispatcher to answer with: a value to
// send now, or work for the pool. A handler's error is sent as its text.
using Reply = std::variant<json::Json, PoolWork>;
using Handler = Result<Reply> (*)(App&, const Invoke&);
// The handler of a task whose newest call must win ("fan_apply",
// "ddc_write"): it also gets the ticket the dispatcher took for the call on
// the main thread, in the order the page sent its calls
// (commands::take_ticket).
using TicketHandler = Result<Reply> (*)(App&, const Invoke&, uint64_t ticket);

struct Command {
  std::string_view name;
  Runs runs;
  std::variant<Handler, TicketHandler> handler;
};

// The whole command table.
const std::vector<Command>& commands();
// The command named exactly `name`; nullptr when there is none.
const Command* find(std::string_view name);

// The shell's command handler: true when the name is one of the program's
// commands (the call is then answered, now or later); false otherwise (the
// shell answers with its not-found text).
bool dispatch_command(App& app, Invoke& call);

// ---- reading arguments ----

// The argument error text.
std::string arg_error(const Invoke& call, std::string_view key, std::string_view reason);

// Reads a required argument with `reader` (a record's own reader, or the
// typed reader for T). Missing key, null for a required argument, the reader's
// refusal and a repeated key inside the argument all give the argument error.
template <typename T>
Result<T> arg_with(const Invoke& call, const char* key, const std::function<Result<T>(const json::Json&)>& reader);

template <typename T>
Result<T> arg(const Invoke& call, const char* key) {
  return arg_with<T>(call, key, [](const json::Json& v) { return json::read<T>(v); });
}

// An optional argument: absent or null give none.
template <typename T>
Result<std::optional<T>> opt_arg(const Invoke& call, const char* key) {
  return arg_with<std::optional<T>>(call, key, [](const json::Json& v) { return json::read<std::optional<T>>(v); });
}

// ---- the pool ----

// Runs `work` on the blocking pool and replies with its outcome. When the
// work ends abnormally the reply is the runtime's text, or `on_abnormal`'s
// value when one is given. When no pool thread can be started the reply is
// "OS can't spawn worker thread: " and the system's text.
void run_on_pool(Invoke& call, std::function<Result<json::Json>()> work,
                 std::function<json::Json()> on_abnormal = nullptr);

// ---- implementation of arg_with ----

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
Result<T> arg_with(const Invoke& call, const char* key, const std::function<Result<T>(const json::Json&)>& reader) {
  // The argument itself given twice, or a key given twice inside it: the
  // first such repeat in the text, whatever other keys were repeated before.
  // (Keys no argument reads are never looked at, repeated or not.)
  for (const auto& d : call.duplicates) {
    using Step = platform::strict_json::Duplicate::Step;
    if (d.path.empty() ? d.key == key : d.path.front() == Step(key)) {
      return Err(arg_error(call, key, "duplicate field `" + d.key + "`"));
    }
  }
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    // An optional argument may be left out.
    if constexpr (is_optional<T>::value) {
      return T();
    } else {
      return Err(arg_error(call, key, "command " + call.command + " missing required key " + key));
    }
  }
  auto value = reader(*it);
  if (!value) return Err(arg_error(call, key, value.error().fmt()));
  return std::move(*value);
}

}  // namespace invoke
