/*
 * Sends each program name to the code that answers it: both spellings of ps go to ps::run, both
 * spellings of osascript go to osascript::run, and every other name goes to programs::run. A
 * program that cannot be started comes back as ENOENT.
 */
#include "platform/mac/spawn.h"

#include <cerrno>

#include "platform/sim/osascript.h"
#include "platform/sim/programs.h"
#include "platform/sim/ps.h"

namespace platform::spawn {
namespace {

std::error_code no_such_program() { return std::error_code(ENOENT, std::system_category()); }

}  // namespace

std::expected<Output, std::error_code> run(const std::string& program, const std::vector<std::string>& args,
                                           const Env& env) {
  // The bare name is passed on as "/bin/ps", because ps::run answers only that exact path.
  if (program == "ps" || program == "/bin/ps") {
    auto out = ps::run("/bin/ps", args, env);
    if (!out) return std::unexpected(no_such_program());
    return *out;
  }
  if (program == "osascript" || program == "/usr/bin/osascript") return osascript::run(args);
  auto out = programs::run(program, args);
  // When programs::run reports that the program did not start, the caller gets an error instead of
  // an exit status.
  if (!out.started) return std::unexpected(no_such_program());
  return Output{out.status, std::move(out.out), std::move(out.err)};
}

}  // namespace platform::spawn
