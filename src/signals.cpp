#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "error.h"
#include "platform/base/thread_name.h"

namespace signals {
namespace {

volatile sig_atomic_t g_write_end = -1;  // set before the handlers are installed
std::atomic<bool> g_heard{false};        // a quit signal has been taken (signalfd or handler)

sigset_t quit_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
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
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// The second arrival of a signal is the system's: default action, and this
// thread (the only one that may then take it) takes it.
void let_the_next_signal_end_the_program() {
  set_action(SIG_DFL, 0);
  const sigset_t set = quit_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void watch(int pipe_end, int signal_fd, const std::function<void()>& quit) {
  platform::name_this_thread("signals");
  pollfd fds[2] = {{pipe_end, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      // Asked first, taken after: quit_pending() sees the signal pending
      // until the exit is under way.
      quit();
      g_heard.store(true);
      signalfd_siginfo info;
      while (::read(signal_fd, &info, sizeof info) < 0 && errno == EINTR) {
      }
      let_the_next_signal_end_the_program();
      fds[1].fd = -1;  // poll ignores it from now on
    }
    if (fds[0].revents & POLLIN) {
      unsigned char byte;
      ssize_t n = ::read(pipe_end, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      quit();
    }
  }
}

}  // namespace

void block_quit_signals() {
  const sigset_t set = quit_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool quit_pending() {
  if (g_heard.load()) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

std::optional<std::string> quit_on_signals(std::function<void()> quit) {
  const sigset_t set = quit_set();
  auto give_up = [&set](const std::string& why) {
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
  // A plain thread, not one the clock knows of: it blocks in poll(), never
  // on the clock, and must not hold up a test's settle().
  try {
    std::thread([read_end = ends[0], signal_fd, quit = std::move(quit)] { watch(read_end, signal_fd, quit); })
        .detach();
  } catch (const std::system_error& e) {
    ::close(ends[0]);
    ::close(ends[1]);
    ::close(signal_fd);
    return give_up("signals thread: " + error::Error::from_errno(e.code().value()).fmt());
  }
  g_write_end = ends[1];
  // SA_RESETHAND: a signal's second arrival takes the default action.
  set_action(on_signal, SA_RESTART | SA_RESETHAND);
  return std::nullopt;
}

}  // namespace signals
