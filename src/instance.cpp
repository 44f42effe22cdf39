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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Renames `from` to `to` when nothing stands at `to`: EEXIST when something
// does. Where the file system cannot do that in one step, it looks first;
// under the data folder's lock no start of ours acts in between.
int rename_to_free_name(const fs::path& from, const fs::path& to) {
  const int err = platform::disk::rename_exclusive(from, to);
  if (err != ENOTSUP) return err;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return platform::disk::rename(from, to);
}

// Moves what stands at `p` (seen as `what`) out of the way: to
// "<name>.damaged", replacing only a plain file there; when anything else
// stands there (a folder, a link, a pipe), to the first free name of
// "<name>.damaged.1" to "<name>.damaged.99", replacing nothing. The name it
// got, or the error text.
std::expected<fs::path, std::string> move_aside(const fs::path& p, const struct stat& what) {
  const fs::path aside = store::damaged_path(p);
  const auto cannot = [&](const fs::path& to, int err) {
    return std::unexpected(p.string() + " could not be set aside as " + to.string() + ": " + os_error(err));
  };
  struct stat there {};
  if (::lstat(aside.c_str(), &there) != 0) {
    if (errno != ENOENT) return cannot(aside, errno);
    if (const int err = rename_to_free_name(p, aside); err != EEXIST) {
      if (err) return cannot(aside, err);
      return aside;
    }
  } else if (S_ISREG(there.st_mode) && !S_ISDIR(what.st_mode)) {
    // A second name of the file itself: its other name keeps it already.
    const int err = same_file(there, what) ? platform::disk::remove(p) : platform::disk::rename(p, aside);
    if (err) return cannot(aside, err);
    return aside;
  }
  for (int n = 1; n <= 99; ++n) {
    fs::path numbered = aside;
    numbered += "." + std::to_string(n);
    const int err = rename_to_free_name(p, numbered);
    if (err == 0) return numbered;
    if (err != EEXIST) return cannot(numbered, err);
  }
  return std::unexpected(p.string() + " could not be set aside: " + aside.string() + " and " + aside.string() +
                         ".1 to " + aside.string() + ".99 are all taken");
}

// Moves `st`, standing at `p`, aside and says where on stderr.
std::optional<std::string> move_aside_and_tell(const fs::path& p, const struct stat& st) {
  auto aside = move_aside(p, st);
  if (!aside) return aside.error();
  std::fprintf(stderr, "%s was not a plain file of its own: set aside as %s\n", p.c_str(), aside->c_str());
  std::fflush(stderr);
  return std::nullopt;
}

// Runs `change` on what stands at `p` under the data folder's lock, only if
// `what` (what it was seen to be) still stands there: another start may
// have changed it meanwhile (nothing to do then). The error text when the
// folder cannot be locked, `p` looked at, or `change` fails.
template <typename Change>
std::optional<std::string> under_folder_lock(const fs::path& p, const struct stat& what, Change&& change) {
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
  if (!same_file(st, what)) return std::nullopt;
  return change(st);
}

// Sets aside what stands at `p`, as the settings files keep a damaged file:
// `what` is what it was seen to be. Under the data folder's lock, and only
// if that same thing still stands there: another start may have set it
// aside and made a fresh file meanwhile. The error text when it cannot.
std::optional<std::string> set_aside(const fs::path& p, const struct stat& what) {
  return under_folder_lock(p, what, [&](const struct stat& st) { return move_aside_and_tell(p, st); });
}

// A plain lock file of this user's that this user may not open: its
// permission bits were taken away (chmod 000), perhaps while a live copy
// holds it. Made the user's alone again, so that its lock can be tried;
// it keeps its contents and whoever holds it keeps the lock.
std::optional<std::string> restore_own_mode(const fs::path& p, const struct stat& what) {
  return under_folder_lock(p, what, [&](const struct stat&) -> std::optional<std::string> {
    if (::fchmodat(AT_FDCWD, p.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) return p.string() + ": " + os_error(errno);
    return std::nullopt;
  });
}

// A lock file opened, and what taking its lock gave.
struct Locked {
  int fd;                // open; closed by the caller
  bool held_by_another;  // false: this process holds its lock
};

// Opens (creating it, the user's alone) the lock file `p` and takes its lock
// with `take` (the descriptor -> 0, or the errno: EWOULDBLOCK while another
// process holds it). A plain file is tried before its shape is judged: the
// file a live copy holds is used as it is, whatever names it has. A file
// nobody holds is used only when it is a plain file with this one name; a
// second name of it, and anything else in its place (a symbolic link, a
// pipe, a socket, a device, a folder) is set aside and a fresh file made,
// so nothing is ever written through a lock file's name to a file
// elsewhere. Opened without following a link, and without blocking: a pipe
// in its place must not hold up the open.
template <typename Take>
std::expected<Locked, std::string> take_lock_file(const fs::path& p, Take&& take) {
  bool mode_restored = false;  // once: should the open still fail, the start says why
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Fd file(fd);
      if (::fstat(fd, &st) != 0) return std::unexpected(p.string() + ": " + os_error(errno));
      if (S_ISREG(st.st_mode)) {
        const int err = take(fd);
        if (err == EWOULDBLOCK) return Locked{file.release(), true};
        if (err) return std::unexpected(p.string() + ": " + os_error(err));
        // Held by this process now: its names cannot be a live copy's doing.
        if (::fstat(fd, &st) != 0) return std::unexpected(p.string() + ": " + os_error(errno));
        // Another start set it aside while this one waited for its lock.
        struct stat named {};
        if (::lstat(p.c_str(), &named) != 0 || !same_file(named, st)) continue;
        if (st.st_nlink == 1) {
          // An older file may have been made with other permission bits.
          if (::fchmod(fd, 0600) != 0) return std::unexpected(p.string() + ": " + os_error(errno));
          return Locked{file.release(), false};
        }
      }
      // Set aside while still open (a plain file still locked): a start
      // waiting for its lock then finds it no longer at its name.
      if (auto failed = set_aside(p, st)) return std::unexpected(*failed);
      continue;
    }
    const int err = errno;
    // A symbolic link (ELOOP with O_NOFOLLOW), a folder, a socket; or a file
    // this user may not open, whose lock cannot be tried: an error when it
    // is a plain file with this one name, set aside when it has more.
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(p.string() + ": " + os_error(errno));
    }
    if (S_ISREG(st.st_mode)) {
      // Put there since the open (by another start): looked at again.
      if (err == ELOOP || err == EISDIR || err == ENXIO) continue;
      if (st.st_nlink == 1) {
        // This user's own file, made unreadable: a live copy may hold it,
        // and running beside it unguarded is what the lock is there to stop.
        if (err == EACCES && st.st_uid == ::geteuid() && !mode_restored) {
          if (auto failed = restore_own_mode(p, st)) return std::unexpected(*failed);
          mode_restored = true;
          continue;
        }
        return std::unexpected(p.string() + ": " + os_error(err));
      }
    }
    if (auto failed = set_aside(p, st)) return std::unexpected(*failed);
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
// quitting: running.lock is free, or holds "quitting". Only looks (anything
// but a plain file counts as neither).
bool gone_or_quitting() {
  const auto p = auto_::data_file("running.lock");
  if (!p) return false;
  Fd file(::open(p->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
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
  if (ec) return unguarded(running_path->parent_path().string() + ": " + error::Error::from(ec).fmt());

  Held& h = held();
  std::lock_guard<std::mutex> g(h.mu);
  // Waits while another copy is between its claim and its link.
  auto starting_file = take_lock_file(starting_path, [](int fd) { return lock_waiting(fd, kStartingWait); });
  if (!starting_file) return unguarded(starting_file.error());
  Fd starting(starting_file->fd);
  if (starting_file->held_by_another) return taken_because("another copy has been starting for over 10 s");
  bool quitting = false;
  auto running_file = take_lock_file(*running_path, [&](int fd) {
    quitting = false;
    const int err = lock(fd, LOCK_EX | LOCK_NB);
    if (err != EWOULDBLOCK || read_line(fd) != kQuitting) return err;
    // Still holding starting.lock: the starts after this one find this one.
    quitting = true;
    return lock_waiting(fd, kQuitWait);
  });
  if (!running_file) return unguarded(running_file.error());
  Fd running(running_file->fd);
  if (running_file->held_by_another) {
    if (quitting) return taken_because("it has been quitting for over 10 s");
    // Closing both lets the next start go on.
    return {Claim::Kind::Taken, read_line(running.get()), ""};
  }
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
