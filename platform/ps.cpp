/*
 * Answers /bin/ps. Every call is first logged, keeping the latest 200, with its path, arguments
 * and environment. A call is then answered from the fixture text when one is set. Otherwise this
 * machine's ps is run with the Mac options translated, its stdout read through a pipe and its
 * stderr sent to /dev/null. While the missing switch is on, every call fails as though ps were
 * absent.
 */
#include "ps.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

extern char** environ;

namespace platform::ps {
namespace {

constexpr size_t kLogCap = 200;

struct Stub {
  std::mutex mu;
  std::deque<Invocation> log;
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
    // Only the exact combined token "-Aceo" is rewritten; separate flags pass through unchanged.
    if (a == "-Aceo") {
      out.push_back("-Ao");
    } else {
      out.push_back(a);
    }
  }
  return out;
}

std::vector<std::string> environment(const Env& extra) {
  std::vector<std::string> out;
  // Entries whose name appears in `extra` are dropped, and the extra pairs are appended at the
  // end. Example: with LANG=C in the environment and extra {LANG, en}, the result holds LANG=en
  // once, at the end.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into `strings`, which must stay alive and unresized until the spawn call
// returns. A null entry ends the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::optional<Output> spawn_ps(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv_strings{"ps"};
  for (const auto& a : adapt(args)) argv_strings.push_back(a);
  std::vector<std::string> env_strings = environment(env);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  int fds[2];
  // O_CLOEXEC keeps the read end out of the child. The dup2 file action places the write end on
  // the child's stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The "p" form looks up ps on the search path instead of taking a fixed location.
  const int rc = ::posix_spawnp(&pid, "ps", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // A failed spawn gives nullopt, which spawn::run reports as ENOENT.
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  Output out;
  char buf[8192];
  // End of file arrives once the child exits, because the parent has already closed its own copy
  // of the write end. A read error other than EINTR also ends the loop, keeping what was read so
  // far.
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.stdout_text.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // The wait is retried on EINTR so that the child is reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports status -1.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace

std::optional<Output> run(const std::string& path, const std::vector<std::string>& args, const Env& env) {
  std::optional<std::string> fixture;
  {
    Stub& s = stub();
    std::lock_guard<std::mutex> g(s.mu);
    // The call is logged before the checks below, so refused calls appear among the invocations
    // too.
    s.log.push_back({path, args, env});
    if (s.log.size() > kLogCap) s.log.pop_front();
    // When the switch is on, or for any path other than "/bin/ps", the answer is nullopt.
    if (s.missing || path != "/bin/ps") return std::nullopt;
    fixture = s.fixture;
  }
  // A fixture answers with status 0, and no process is started.
  if (fixture) return Output{0, *fixture};
  return spawn_ps(args, env);
}

std::vector<Invocation> invocations() {
  Stub& s = stub();
  std::lock_guard<std::mutex> g(s.mu);
  return {s.log.begin(), s.log.end()};
}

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
