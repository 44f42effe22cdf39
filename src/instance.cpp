#include "instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "auto.h"
#include "error.h"
#include "platform/base/clock.h"
#include "platform/shell/shell.h"

namespace instance {
namespace {

// The descriptors this process holds its claim with; -1 when none. Never
// closed while the claim stands: closing one would drop its lock.
struct Held {
  std::mutex mu;
  int running = -1;
  int starting = -1;
};

Held& held() {
  static auto* h = new Held;  // never destroyed: the lock lives until the process ends
  return *h;
}

std::string os_error(int err) { return error::Error::from_errno(err).fmt(); }

// Opens (creating it, the user's alone) one of the lock files; never through
// a link another program planted.
int open_lock_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  // An older file may have been made with other permission bits.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

int lock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Takes the lock, waiting at most kStartingWait for another start to let
// it go (a copy stopped in the middle of its start must not hold up this
// one for ever); EWOULDBLOCK when it did not.
constexpr auto kStartingWait = std::chrono::seconds(10);
constexpr auto kStartingPoll = std::chrono::milliseconds(20);

int lock_waiting(int fd) {
  const auto deadline = platform::clock::now() + kStartingWait;
  for (;;) {
    const int err = lock(fd, LOCK_EX | LOCK_NB);
    if (err != EWOULDBLOCK || platform::clock::now() >= deadline) return err;
    platform::clock::sleep_for(kStartingPoll);
  }
}

std::string read_link(int fd) {
  std::string text;
  char buf[512];
  for (off_t at = 0; text.size() < 4096;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text.substr(0, text.find('\n'));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Claim unguarded(const std::string& why) { return {Claim::Kind::Unguarded, "", why}; }

}  // namespace

Claim claim() {
  const auto running_path = auto_::data_file("running.lock");
  if (!running_path) return unguarded("");
  const auto starting_path = running_path->parent_path() / "starting.lock";
  std::error_code ec;
  std::filesystem::create_directories(running_path->parent_path(), ec);
  if (ec) return unguarded(error::Error::from(ec).fmt());

  Held& h = held();
  std::lock_guard<std::mutex> g(h.mu);
  int starting = open_lock_file(starting_path);
  if (starting < 0) return unguarded(starting_path.string() + ": " + os_error(-starting));
  // Waits while another copy is between its claim and its link.
  if (int err = lock_waiting(starting)) {
    ::close(starting);
    if (err == EWOULDBLOCK) return {Claim::Kind::Taken, "", "another copy has been starting for over 10 s"};
    return unguarded(starting_path.string() + ": " + os_error(err));
  }
  int running = open_lock_file(*running_path);
  if (running < 0) {
    ::close(starting);
    return unguarded(running_path->string() + ": " + os_error(-running));
  }
  if (int err = lock(running, LOCK_EX | LOCK_NB)) {
    Claim c = err == EWOULDBLOCK ? Claim{Claim::Kind::Taken, read_link(running), ""}
                                 : unguarded(running_path->string() + ": " + os_error(err));
    ::close(running);
    ::close(starting);  // lets the next start go on
    return c;
  }
  // The link of an earlier copy is stale now.
  if (::ftruncate(running, 0) != 0) {
    const int err = errno;
    ::close(running);
    ::close(starting);
    return unguarded(running_path->string() + ": " + os_error(err));
  }
  h.running = running;
  h.starting = starting;
  return {Claim::Kind::Ours, "", ""};
}

void publish(const std::string& link) {
  Held& h = held();
  std::lock_guard<std::mutex> g(h.mu);
  if (h.running < 0) return;
  const std::string line = link + "\n";
  // Written before starting.lock is let go, so a waiting start reads all of it.
  if (::pwrite(h.running, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    // A second start then cannot reach this copy and says so; this one runs on.
    std::fprintf(stderr, "%s: the launch link could not be written\n", auto_::data_file("running.lock")->c_str());
  }
  close_fd(h.starting);
}

void abandon() {
  Held& h = held();
  std::lock_guard<std::mutex> g(h.mu);
  // The running lock first: a start let in by starting.lock must find the
  // folder free, not taken without a link.
  close_fd(h.running);
  close_fd(h.starting);
}

int hand_over(const Claim& taken, bool background) {
  if (background) {
    std::printf("Tessaron is already running for this data folder.\n");
    std::fflush(stdout);
    return 0;
  }
  auto failed = !taken.why.empty()   ? std::optional<std::string>(taken.why)
                : taken.link.empty() ? std::optional<std::string>("it gave no link")
                                     : platform::shell::reopen_running(taken.link);
  if (failed) {
    std::fprintf(stderr, "Tessaron is already running for this data folder, but could not be reached: %s\n",
                 failed->c_str());
    std::fflush(stderr);
    return 1;
  }
  std::printf("Tessaron is already running; its main window was brought forward: %s\n", taken.link.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace instance
