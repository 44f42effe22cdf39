#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>

#include "error.h"
#include "platform/base/clock.h"
#include "platform/base/thread_name.h"

namespace signals {
namespace {

volatile sig_atomic_t g_write_end = -1;  // set before the handlers are installed
std::atomic<bool> g_heard{false};        // a quit signal has been taken (signalfd or handler)

// SIGTERM; SIGINT and SIGHUP unless they were ignored when first asked
// (the program was started under nohup, or as a script's background job).
// Decided once: the handlers installed later must not take a signal the
// user ignored.
const sigset_t& quit_set() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    for (const int sig : {SIGINT, SIGHUP}) {
      struct sigaction was{};
      if (::sigaction(sig, nullptr, &was) != 0 || was.sa_handler != SIG_IGN) sigaddset(&s, sig);
    }
    return s;
  }();
  return set;
}

// For a thread that does not block the signals: the one thing a handler may
// safely do is write a byte to a pipe.
void on_signal(int sig) {
  const int saved = errno;
  g_heard.store(true);  // lock-free on every platform the program runs on
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_write_end, &byte, 1);
  errno = saved;
}

void set_action(void (*handler)(int), int flags) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  const sigset_t& set = quit_set();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&set, sig) == 1) ::sigaction(sig, &sa, nullptr);
  }
}

// The second arrival of `sig`: the system's default action, taken by this
// thread (the only one that unblocks it).
[[noreturn]] void end_by(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // a signal whose default is not to end the program
}

// What the thread has taken, one signal at a time.
class Taken {
 public:
  bool none() const { return first_.empty(); }
  // The first arrival of a kind asks to quit (again, harmlessly, when
  // another kind came first). A later one is a person asking again only
  // when it comes kRepeatWindow after the first: one key press or one
  // hang-up often arrives twice (the terminal sends it to the group, and
  // the shell or `timeout` passes it on), and that must not cut the exit
  // short. A hang-up is never asked twice; asked again, it changes nothing.
  void take(int sig, const std::function<void()>& quit, bool asked_already) {
    const platform::clock::Instant now = platform::clock::now();
    const auto seen = first_.find(sig);
    if (seen == first_.end()) {
      first_.emplace(sig, now);
      if (!asked_already) quit();
      return;
    }
    if (sig != SIGHUP && now - seen->second >= kRepeatWindow) end_by(sig);
    quit();
  }

 private:
  std::map<int, platform::clock::Instant> first_;  // each kind's first arrival
};

void watch(int pipe_end, int signal_fd, const std::function<void()>& quit) {
  platform::name_this_thread("signals");
  Taken taken;
  pollfd fds[2] = {{pipe_end, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      // Asked first, taken after: quit_pending() sees the first signal
      // pending until the exit is under way.
      const bool first = taken.none();
      if (first) quit();
      g_heard.store(true);
      signalfd_siginfo info;
      const ssize_t n = ::read(signal_fd, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) taken.take(static_cast<int>(info.ssi_signo), quit, first);
    }
    if (fds[0].revents & POLLIN) {
      unsigned char byte;
      ssize_t n = ::read(pipe_end, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      taken.take(byte, quit, false);
    }
  }
}

}  // namespace

void block_quit_signals() { ::pthread_sigmask(SIG_BLOCK, &quit_set(), nullptr); }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

bool quit_pending() {
  if (g_heard.load()) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  const sigset_t& set = quit_set();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&set, sig) == 1 && sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

std::optional<std::string> quit_on_signals(std::function<void()> quit) {
  const sigset_t& set = quit_set();
  auto give_up = [&set](const std::string& why) {
    g_write_end = -1;
    set_action(SIG_DFL, 0);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return why;
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return give_up("signals pipe: " + error::Error::from_errno(errno).fmt());
  // Readable while a blocked signal is pending; reading takes it.
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) {
    const int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return give_up("signals descriptor: " + error::Error::from_errno(err).fmt());
  }
  // Before the thread starts: whatever it takes, the handlers are in place
  // by then. SA_RESETHAND: a signal's second arrival at a thread that does
  // not block it takes the default action.
  g_write_end = ends[1];
  set_action(on_signal, SA_RESTART | SA_RESETHAND);
  // A plain thread, not one the clock knows of: it blocks in poll(), never
  // on the clock, and must not hold up a test's settle().
  try {
    std::thread([read_end = ends[0], signal_fd, quit = std::move(quit)] { watch(read_end, signal_fd, quit); })
        .detach();
  } catch (const std::system_error& e) {
    std::string why = give_up("signals thread: " + error::Error::from_errno(e.code().value()).fmt());
    ::close(ends[0]);
    ::close(ends[1]);
    ::close(signal_fd);
    return why;
  }
  return std::nullopt;
}

}  // namespace signals
