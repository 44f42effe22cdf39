#include "instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "auto.h"
#include "error.h"
#include "platform/base/clock.h"
#include "platform/base/fd.h"
#include "platform/mac/disk.h"
#include "platform/shell/shell.h"
#include "store.h"

namespace instance {
namespace {

namespace fs = std::filesystem;
using platform::Fd;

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

// running.lock's line once its copy is quitting.
constexpr std::string_view kQuitting = "quitting";

// How long a start waits for another copy to finish starting, or to end
// once it is quitting (see the header), checking every kLockPoll.
constexpr auto kStartingWait = std::chrono::seconds(10);
constexpr auto kQuitWait = std::chrono::seconds(10);
constexpr auto kLockPoll = std::chrono::milliseconds(20);

std::string os_error(int err) { return error::Error::from_errno(err).fmt(); }

int lock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Takes the exclusive lock, waiting at most `bound` for its holder to let
// it go; EWOULDBLOCK when it did not.
int lock_waiting(int fd, std::chrono::milliseconds bound) {
  const auto deadline = platform::clock::now() + bound;
  for (;;) {
    const int err = lock(fd, LOCK_EX | LOCK_NB);
    if (err != EWOULDBLOCK || platform::clock::now() >= deadline) return err;
    platform::clock::sleep_for(kLockPoll);
  }
}

bool plain_with_one_name(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Whether the open that failed with `err` met something other than a plain
// file of its own in `p`'s place: a symbolic link (ELOOP with O_NOFOLLOW),
// a folder, a socket, or a second name of a file this user may not open.
bool something_else_in_place(const fs::path& p, int err) {
  if (err == ELOOP || err == EISDIR || err == ENXIO) return true;
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && !plain_with_one_name(st);
}

// Renames what holds `p`'s place to "<name>.damaged", as the settings files
// keep a damaged file. Under the data folder's lock, and only if it is still
// no plain file of its own: another start may have set it aside and made a
// fresh one meanwhile. The error text when it cannot.
std::optional<std::string> set_aside(const fs::path& p) {
  const fs::path folder = p.parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return folder.string() + ": " + os_error(errno);
  if (int err = lock_waiting(dir.get(), kStartingWait)) {
    return folder.string() + ": " + (err == EWOULDBLOCK ? "locked by another program for over 10 s" : os_error(err));
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return p.string() + ": " + os_error(errno);
  }
  if (plain_with_one_name(st)) return std::nullopt;
  const fs::path aside = store::damaged_path(p);
  if (int err = platform::disk::rename(p, aside)) return p.string() + ": " + os_error(err);
  std::fprintf(stderr, "%s was not a plain file of its own: set aside as %s\n", p.c_str(), aside.c_str());
  std::fflush(stderr);
  return std::nullopt;
}

// Opens (creating it, the user's alone) one of the lock files. Judged on
// the opened file, so nothing in its place can be swapped in between: only
// a plain file with this one name is used; whatever else is there is set
// aside and a fresh file made. O_NONBLOCK: a pipe in its place must not
// hold up the open.
std::expected<int, std::string> open_lock_file(const fs::path& p) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Fd file(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return std::unexpected(p.string() + ": " + os_error(errno));
      if (plain_with_one_name(st)) {
        // An older file may have been made with other permission bits.
        if (::fchmod(fd, 0600) != 0) return std::unexpected(p.string() + ": " + os_error(errno));
        return file.release();
      }
    } else if (const int err = errno; !something_else_in_place(p, err)) {
      return std::unexpected(p.string() + ": " + os_error(err));
    }
    if (auto failed = set_aside(p)) return std::unexpected(*failed);
  }
  return std::unexpected(p.string() + ": something else keeps taking its place");
}

// The first line of a lock file (its copy's link, or "quitting").
std::string read_line(int fd) {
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

// running.lock's path, for messages.
std::string running_lock_name() {
  const auto p = auto_::data_file("running.lock");
  return p ? p->string() : "running.lock";
}

Claim unguarded(const std::string& why) { return {Claim::Kind::Unguarded, "", why}; }
Claim taken_because(const std::string& why) { return {Claim::Kind::Taken, "", why}; }

// Whether the copy that could not be reached has ended, or says it is
// quitting: running.lock is free, or holds "quitting". Only looks (a file
// that is no plain file of its own counts as neither).
bool gone_or_quitting() {
  const auto p = auto_::data_file("running.lock");
  if (!p) return false;
  Fd file(::open(p->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !plain_with_one_name(st)) return false;
  if (lock(file.get(), LOCK_SH | LOCK_NB) == 0) return true;  // let go when closed
  return read_line(file.get()) == kQuitting;
}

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
  auto starting_fd = open_lock_file(starting_path);
  if (!starting_fd) return unguarded(starting_fd.error());
  Fd starting(*starting_fd);
  // Waits while another copy is between its claim and its link.
  if (int err = lock_waiting(starting.get(), kStartingWait)) {
    if (err == EWOULDBLOCK) return taken_because("another copy has been starting for over 10 s");
    return unguarded(starting_path.string() + ": " + os_error(err));
  }
  auto running_fd = open_lock_file(*running_path);
  if (!running_fd) return unguarded(running_fd.error());
  Fd running(*running_fd);
  int err = lock(running.get(), LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) {
    const std::string line = read_line(running.get());
    // Closing both lets the next start go on.
    if (line != kQuitting) return {Claim::Kind::Taken, line, ""};
    // Still holding starting.lock: the starts after this one find this one.
    err = lock_waiting(running.get(), kQuitWait);
    if (err == EWOULDBLOCK) return taken_because("it has been quitting for over 10 s");
  }
  if (err) return unguarded(running_path->string() + ": " + os_error(err));
  // The link of an earlier copy is stale now.
  if (::ftruncate(running.get(), 0) != 0) return unguarded(running_path->string() + ": " + os_error(errno));
  h.running = running.release();
  h.starting = starting.release();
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
    std::fprintf(stderr, "%s: the launch link could not be written\n", running_lock_name().c_str());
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

void mark_quitting() {
  Held& h = held();
  std::lock_guard<std::mutex> g(h.mu);
  if (h.running < 0) return;
  const std::string line = std::string(kQuitting) + "\n";
  // Over the link, then cut to length: a reader never finds the file empty,
  // and the link is always the longer line.
  if (::pwrite(h.running, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()) ||
      ::ftruncate(h.running, static_cast<off_t>(line.size())) != 0) {
    // A start meanwhile is refused by this copy and says why.
    std::fprintf(stderr, "%s: \"quitting\" could not be written\n", running_lock_name().c_str());
  }
}

namespace {

int cannot_reach(const std::string& why) {
  std::fprintf(stderr, "Tessaron is already running for this data folder, but could not be reached: %s\n",
               why.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

std::optional<int> hand_over(const Claim& taken, bool background) {
  if (!taken.why.empty()) return cannot_reach(taken.why);
  auto unreached = taken.link.empty() ? std::optional(platform::shell::Unreached{"it gave no link"})
                   : background       ? platform::shell::ask_running(taken.link)
                                      : platform::shell::reopen_running(taken.link);
  if (unreached) {
    if (unreached->quitting || gone_or_quitting()) return std::nullopt;
    return cannot_reach(unreached->why);
  }
  if (background) {
    std::printf("Tessaron is already running for this data folder.\n");
  } else {
    std::printf("Tessaron is already running; its main window was brought forward: %s\n", taken.link.c_str());
  }
  std::fflush(stdout);
  return 0;
}

Start start(bool background) {
  const auto first_look = platform::clock::now();
  for (;;) {
    Claim c = claim();
    if (c.kind != Claim::Kind::Taken) return {std::move(c), std::nullopt};
    if (auto status = hand_over(c, background)) return {std::move(c), status};
    // The copy is quitting. Once running.lock says so, claim() waits for
    // it to end; until then (a moment: it was told by a signal and is
    // writing it now) this looks again shortly.
    if (platform::clock::now() - first_look >= kQuitWait) {
      return {std::move(c), cannot_reach("it has been quitting for over 10 s")};
    }
    platform::clock::sleep_for(kLockPoll);
  }
}

}  // namespace instance
