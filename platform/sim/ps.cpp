/*
 * Stands in for running /bin/ps: each invocation is logged in a log capped at 200 entries. It
 * returns nothing when switched off or when asked for another path, returns the fixture text with
 * status 0 when one is set, and otherwise runs this machine's ps with the Mac's combined option
 * translated. The switches and the log sit in one shared object under its mutex.
 */
#include "platform/sim/ps.h"

#include <mutex>

#include "platform/sim/call_log.h"

namespace platform::ps {
namespace {

constexpr size_t kLogCap = 200;

struct Stub {
  std::mutex mu;
  CappedLog<Invocation> log{kLogCap};
  std::optional<std::string> fixture;
  bool missing = false;
};

Stub& stub() {
  static Stub* s = new Stub;
  return *s;
}

// The Mac's options, as this machine's procps ps spells them: "c" (command
// name only) is what procps's comm column prints anyway, and "e" (every
// process) is "A" again.
std::vector<std::string> adapt(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    // Only this exact token is changed; the format argument after it passes through unchanged.
    if (a == "-Aceo") {
      out.push_back("-Ao");
    } else {
      out.push_back(a);
    }
  }
  return out;
}

std::optional<Output> spawn_ps(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv{"/bin/ps"};
  for (const auto& a : adapt(args)) argv.push_back(a);
  auto out = subprocess::run(argv, env);
  // A failed start looks the same to callers as a missing tool.
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

std::optional<Output> run(const std::string& path, const std::vector<std::string>& args, const Env& env) {
  std::optional<std::string> fixture;
  {
    Stub& s = stub();
    std::lock_guard<std::mutex> g(s.mu);
    s.log.add({path, args, env});
    // Logged before the checks, so refused calls are recorded too.
    if (s.missing || path != "/bin/ps") return std::nullopt;
    // Copied so the lock is released before ps is spawned.
    fixture = s.fixture;
  }
  if (fixture) return Output{0, *fixture, ""};
  return spawn_ps(args, env);
}

std::vector<Invocation> invocations() {
  return stub().log.entries();
}

// Passing nullopt goes back to running the real ps.
void set_fixture(std::optional<std::string> text) {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.fixture = std::move(text);
}

void set_missing(bool missing) {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  s.missing = missing;
}

}  // namespace platform::ps
