#include "platform/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

extern char** environ;

namespace platform::subprocess {
namespace {

// Closes both ends of the pipes it holds.
struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Every signal, and none: what a started program gets back at its default
// action, and blocked (the program blocks its quit signals in every thread
// and takes them in one that waits for them).
struct Signals {
  sigset_t all;
  sigset_t none;
};
const Signals& signals() {
  static const Signals s = [] {
    Signals made{};
    sigfillset(&made.all);
    sigemptyset(&made.none);
    return made;
  }();
  return s;
}

// The argument vector as execv takes it; `strings` must outlive it.
std::vector<char*> arg_pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptor limits this process had before raise_descriptor_limit()
// first raised them.
struct StartedWith {
  std::mutex mu;
  bool raised = false;
  rlimit limits{};
};
StartedWith& started_with() {
  static auto* s = new StartedWith;  // used by any thread until the end
  return *s;
}

// What a started program gets back, if this process raised its limits.
std::optional<rlimit> started_limits() {
  StartedWith& s = started_with();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.raised) return std::nullopt;
  return s.limits;
}

// In a child between fork and exec (system calls only): `in`, `out` and
// `err` become 0, 1 and 2, `tell` (the pipe a failure's errno goes back on,
// close-on-exec) 3, everything past it closes; every signal at its default
// action, none blocked, the descriptor limit this process started with;
// then the program. Never returns.
[[noreturn]] void exec_child(int in, int out, int err, int tell, char* const* args, char* const* envp,
                             const Signals& sig, const rlimit* restore) {
  auto fail = [&](int e) {
    (void)!::write(tell, &e, sizeof e);
    ::_exit(127);
  };
  // Each kept above 2 first, so that none is overwritten while 0-2 are set.
  int from[4] = {in, out, err, tell};
  for (int& fd : from) {
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) fail(errno);
  }
  tell = from[3];
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(from[fd], fd) < 0) fail(errno);
  }
  if (tell != 3) {
    if (::dup3(tell, 3, O_CLOEXEC) < 0) fail(errno);
    tell = 3;
  }
  ::closefrom(4);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &sig.none, nullptr);
  if (restore != nullptr && ::setrlimit(RLIMIT_NOFILE, restore) != 0) fail(errno);
  ::execve(args[0], args, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::expected<Output, std::error_code> run(const std::vector<std::string>& argv,
                                           const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  // Environment: ours, with the overrides replacing or joining.
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced |= entry.rfind(name + "=", 0) == 0;
    if (!replaced) envs.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) envs.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  const std::vector<char*> args = arg_pointers(argv_copy);

  Pipes p;
  if (::pipe2(p.out, O_CLOEXEC) != 0 || ::pipe2(p.err, O_CLOEXEC) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // A failure to start the program comes back on this pipe: the errno of
  // the step that failed, or nothing (end of file) once exec closed it.
  int told[2] = {-1, -1};
  if (::pipe2(told, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Everything the child needs is made before the fork: between fork and
  // exec a child of a threaded process may only make system calls.
  const std::optional<rlimit> restore = started_limits();
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    const int e = errno;
    close_fd(told[0]);
    close_fd(told[1]);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  const Signals& sig = signals();
  sigset_t kept;
  // No handler of this process may run in the child before its signals are
  // back at their defaults.
  ::pthread_sigmask(SIG_SETMASK, &sig.all, &kept);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(null, p.out[1], p.err[1], told[1], args.data(), envp.data(), sig, restore ? &*restore : nullptr);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  ::close(null);
  close_fd(told[1]);
  if (pid < 0) {
    close_fd(told[0]);
    return std::unexpected(std::error_code(fork_errno, std::system_category()));
  }
  int start_errno = 0;
  ssize_t got;
  do {
    got = ::read(told[0], &start_errno, sizeof start_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(told[0]);
  if (got == static_cast<ssize_t>(sizeof start_errno)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(start_errno, std::system_category()));
  }
  close_fd(p.out[1]);
  close_fd(p.err[1]);

  Output result;
  pollfd fds[2] = {{p.out[0], POLLIN, 0}, {p.err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::expected<void, std::error_code> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  std::vector<std::string> argv_copy = argv;
  const std::vector<char*> args = arg_pointers(argv_copy);
  // Everything the children need is made before the fork: between fork and
  // exec a child of a threaded process may only make system calls.
  const Signals& sig = signals();
  const std::optional<rlimit> restore = started_limits();
  // The program's own failure to start comes back on this pipe: the errno
  // of the step that failed, or nothing (end of file) once exec closed it.
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  sigset_t kept;
  // No handler of this process may run in a child before its signals are
  // back at their defaults.
  ::pthread_sigmask(SIG_SETMASK, &sig.all, &kept);
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(told[0]);
    auto fail = [&](int err) {
      (void)!::write(told[1], &err, sizeof err);
      ::_exit(127);
    };
    ::setsid();
    const pid_t program = ::fork();
    if (program < 0) fail(errno);
    if (program != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    exec_child(null, null, null, told[1], args.data(), environ, sig, restore ? &*restore : nullptr);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  ::close(told[1]);
  if (middle < 0) {
    ::close(told[0]);
    return std::unexpected(std::error_code(fork_errno, std::system_category()));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Ends when the program has been exec'd or has failed to be: the middle
  // child's copy went with it, the program's own closes on exec.
  int err = 0;
  ssize_t got;
  do {
    got = ::read(told[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(told[0]);
  if (got == static_cast<ssize_t>(sizeof err)) return std::unexpected(std::error_code(err, std::system_category()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(std::error_code(ECHILD, std::system_category()));  // the middle child did not get so far
  }
  return {};
}

std::expected<rlimit, std::error_code> raise_descriptor_limit(rlim_t wanted) {
  StartedWith& s = started_with();
  std::lock_guard<std::mutex> g(s.mu);
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (now.rlim_cur == RLIM_INFINITY) return now;
  const rlim_t target = now.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, now.rlim_max);
  if (now.rlim_cur >= target) return now;
  rlimit raised = now;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return now;
  if (!s.raised) {
    s.raised = true;
    s.limits = now;
  }
  return raised;
}

std::optional<rlimit> descriptor_limit_started_with() { return started_limits(); }

}  // namespace platform::subprocess
