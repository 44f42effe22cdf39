#include "platform/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigdefault(&attr, &signals().all);
  posix_spawnattr_setsigmask(&attr, &signals().none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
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
    // Kept above 2 while those become /dev/null, then at 3, past which
    // everything closes.
    const int tell = ::fcntl(told[1], F_DUPFD_CLOEXEC, 3);
    if (tell < 0) fail(errno);
    told[1] = tell;
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (told[1] != 3 && ::dup3(told[1], 3, O_CLOEXEC) < 0) fail(errno);
    told[1] = 3;
    ::closefrom(4);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &sig.none, nullptr);
    ::execv(args[0], args.data());
    fail(errno);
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

}  // namespace platform::subprocess
