// The process lister "/bin/ps" on the simulated Mac.
//
// The program runs "/bin/ps -Aceo pcpu=,rss=,comm=" with LC_ALL=C: every
// process, one line each, "%CPU RSS(KiB) NAME" without a header. This
// machine's procps ps does not take the BSD letters "c" and "e", so the
// stand-in runs the real `ps -Ao pcpu=,rss=,comm=`, which prints the same
// columns in the same format; the output is real.
//
// The latest 200 invocations are logged. Tests can make ps missing, or have it answer
// with a fixture text instead of the machine's processes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/subprocess.h"

namespace platform::ps {

using Env = std::vector<std::pair<std::string, std::string>>;

using Output = subprocess::Output;

// Runs `path` ("/bin/ps") with `args` and the environment of this process
// plus `env`. Nothing when it cannot be started.
std::optional<Output> run(const std::string& path, const std::vector<std::string>& args, const Env& env);

// ---- the stand-in's side ----
struct Invocation {
  std::string path;
  std::vector<std::string> args;
  Env env;
};
std::vector<Invocation> invocations();
// Answer every run with this text (status 0) instead of running ps; none
// goes back to the real one.
void set_fixture(std::optional<std::string> text);
// ps cannot be started.
void set_missing(bool missing);

}  // namespace platform::ps
