#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "error.h"
#include "platform/base/thread_name.h"

namespace signals {
namespace {

volatile sig_atomic_t g_write_end = -1;  // set before the handlers are installed

void on_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_write_end, &byte, 1);
  errno = saved;
}

}  // namespace

std::optional<std::string> quit_on_signals(std::function<void()> quit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "signals pipe: " + error::Error::from_errno(errno).fmt();
  const int read_end = ends[0];
  // A plain thread, not one the clock knows of: it blocks in read(), never
  // on the clock, and must not hold up a test's settle().
  try {
    std::thread([read_end, quit = std::move(quit)] {
      platform::name_this_thread("signals");
      unsigned char byte;
      for (;;) {
        ssize_t n = ::read(read_end, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        quit();
      }
    }).detach();
  } catch (const std::system_error& e) {
    ::close(ends[0]);
    ::close(ends[1]);
    return "signals thread: " + error::Error::from_errno(e.code().value()).fmt();
  }
  g_write_end = ends[1];
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND: a signal's second arrival takes the default action.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return std::nullopt;
}

}  // namespace signals
