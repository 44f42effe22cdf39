#include "platform/sim/state_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/fd.h"
#include "platform/base/strict_json.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr off_t kMaxBytes = 16 << 20;

int64_t wall_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000 + now.tv_nsec;
}

// A file changed in the last two seconds may have been edited in place
// within the file system's time resolution: its text is compared too.
bool recently_changed(const FileId& id) { return wall_ns() - std::max(id.mtime_ns, id.ctime_ns) < 2'000'000'000; }

FileId id_of(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// What is at a path: nothing, a regular file with its text, something that
// is no usable file (a link, a folder, a pipe, too large), or a file that
// could not be read just now (out of descriptors or memory, an I/O error):
// that says nothing of the file, which is left as it is.
struct Found {
  enum class Kind { Missing, Text, Damaged, Unreadable } kind = Kind::Missing;
  std::optional<FileId> id;
  std::string text;
};

// Opens without following a link and without waiting on a pipe; reads a
// regular file of at most kMaxBytes.
Found look_at(const fs::path& file) {
  Found out;
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    out.kind = errno == ENOENT || errno == ENOTDIR ? Found::Kind::Missing
               : errno == ELOOP                    ? Found::Kind::Damaged  // a link
                                                   : Found::Kind::Unreadable;
    return out;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    out.kind = Found::Kind::Unreadable;
    return out;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxBytes) {
    out.kind = Found::Kind::Damaged;
    return out;
  }
  out.id = id_of(st);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.kind = Found::Kind::Unreadable;
      return out;
    }
    if (out.text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxBytes)) {
      out.kind = Found::Kind::Damaged;
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  out.kind = Found::Kind::Text;
  return out;
}

// The parsed document, or none when the text is no document of this kind.
std::optional<nlohmann::ordered_json> parse(const std::string& text, const StateFile::Check& check) {
  auto parsed = strict_json::parse(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  try {
    if (check && !check(parsed->value)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::move(parsed->value);
}

// How often the root folder's lock is tried again while a set-aside waits
// for it: it is held only for a look and a rename, so no process takes it
// back to back, and a try now and then costs nothing.
constexpr clock::Duration kLockRetry = std::chrono::milliseconds(10);

// Taken around what a child of fork() must not find half done: the change
// of a file's waits to the process's own, and a waiter's call to the
// clock (whose lock the child would have taken otherwise).
std::mutex g_fork_mu;

void lock_for_fork() { g_fork_mu.lock(); }
void unlock_after_fork() { g_fork_mu.unlock(); }

void watch_forks() {
  static const bool watched = ::pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) == 0;
  (void)watched;
}

// The waits a child of fork() found in its StateFiles, kept for good: a
// thread of the parent may have left their mutexes and condition
// variables as no thread of the child will.
std::vector<std::shared_ptr<LockWaits>>& inherited() {
  static auto* kept = new std::vector<std::shared_ptr<LockWaits>>;
  return *kept;
}

// The gate, on the first byte of the lock file: held by the process whose
// turn for the file lock is next, from before it asks for the file lock
// until it has it. An open-file lock, kept apart from flock's by the
// system and, like it, held by the open file.
enum class Gate {
  Taken,
  Busy,    // another process holds it (its turn is next)
  Absent,  // none to be had (a lock file this process may only read, a file
           // system without open-file locks): the file lock alone, which
           // still lets one holder in at a time, only not in turn
};

Gate enter_gate(int fd, bool wait) {
  struct flock byte{};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = 0;
  byte.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &byte) == 0) return Gate::Taken;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return Gate::Busy;
    return Gate::Absent;
  }
}

void leave_gate(int fd) {
  struct flock byte{};
  byte.l_type = F_UNLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = 0;
  byte.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &byte);
}

// An open lock file (or the root folder, for its flock); closing it lets
// go of its lock and gate first: a child of fork() may have it open still,
// which would keep them.
class LockFd {
 public:
  explicit LockFd(int fd) : fd_(fd) {}
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  ~LockFd() { reset(-1); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) {
      (void)::flock(fd_, LOCK_UN);
      leave_gate(fd_);
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens a lock file, made when missing, without following a link or
// waiting on a pipe. For writing, which the gate needs; one this process
// may only read is opened for reading (its file lock is lock enough).
int open_lock(const fs::path& file) {
  constexpr int kHow = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::open(file.c_str(), O_RDWR | kHow, 0644);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::open(file.c_str(), O_RDONLY | kHow, 0644);
}

// A thread of this process that waits in the system for a file lock,
// through the gate, for the edits that wait for it. Its fields are
// guarded by the mutex of the LockWaits it belongs to.
struct Waiter {
  dev_t dev = 0;  // the lock file it waits for
  ino_t ino = 0;
  clock::Instant since{};  // when it began to wait
  bool wanted = false;     // an edit waits for it now
  bool done = false;       // it has ended: the lock handed over in `held`, or let go
  int held = -1;           // the descriptor holding the lock, for the edit that wanted it
  ~Waiter() { LockFd unclaimed(held); }
};

}  // namespace

// One process's edits of a file and its thread that waits for the file lock.
struct LockWaits {
  explicit LockWaits(pid_t owner) : pid(owner) {}
  const pid_t pid;
  std::mutex mu;               // held briefly, never across a call that waits
  std::condition_variable cv;  // the turn let go, or a waiter ended
  bool turn = false;           // an edit has its turn
  int parked = 0;              // edits waiting on cv
  uint64_t changes = 0;        // bumped by both
  std::shared_ptr<Waiter> waiter;  // the one waiting now for the lock file at the path, if any
};

namespace {

// Wakes the edits parked on `q`.
void wake(LockWaits& q) {
  const std::lock_guard<std::mutex> g(g_fork_mu);
  clock::notify_all(q.cv);
}

// When an edit stops waiting: `wait` after it first had to wait, or
// StateFile::kLockWait after this process's waiter began, whichever is
// earlier. The clock is not read while nothing is waited for (a process
// forked from one with threads must not need the clock's lock, which
// another thread may have held at the fork).
class Deadline {
 public:
  explicit Deadline(clock::Duration wait) : wait_(wait) {}
  bool none() const { return wait_ <= clock::Duration::zero(); }
  clock::Instant own() {
    if (!own_) own_ = clock::saturating_add(clock::now(), wait_);
    return *own_;
  }
  // Holds q.mu.
  clock::Instant at(const LockWaits& q) {
    if (!q.waiter) return own();
    return std::min(own(), clock::saturating_add(q.waiter->since, StateFile::kLockWait));
  }
  bool passed(LockWaits& q) {
    const std::lock_guard<std::mutex> g(q.mu);
    return clock::now() >= at(q);
  }

 private:
  const clock::Duration wait_;
  std::optional<clock::Instant> own_;
};

// Holds q.mu (by `g`): waits until `ready` holds, or the waits change
// (the deadline may have moved), or the deadline. False once it has come.
bool park(LockWaits& q, std::unique_lock<std::mutex>& g, Deadline& deadline, const std::function<bool()>& ready) {
  const clock::Instant until = deadline.at(q);
  const clock::Instant now = clock::now();
  if (now >= until) return false;
  const uint64_t seen = q.changes;
  ++q.parked;
  (void)clock::wait_for(g, q.cv, until - now, [&] { return ready() || q.changes != seen; });
  --q.parked;
  return true;
}

// This process's turn to edit, taken by the deadline (false: not had).
bool take_turn(LockWaits& q, Deadline& deadline) {
  std::unique_lock<std::mutex> g(q.mu);
  while (q.turn) {
    if (!park(q, g, deadline, [&] { return !q.turn; })) return false;
  }
  q.turn = true;
  return true;
}

bool try_turn(LockWaits& q) {
  const std::lock_guard<std::mutex> g(q.mu);
  return !std::exchange(q.turn, true);
}

// Lets the turn go when it ends; the clock only when an edit waits.
class Turn {
 public:
  explicit Turn(LockWaits& q) : q_(q) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    bool waited_for = false;
    {
      const std::lock_guard<std::mutex> g(q_.mu);
      q_.turn = false;
      ++q_.changes;
      waited_for = q_.parked > 0;
    }
    if (waited_for) wake(q_);
  }

 private:
  LockWaits& q_;
};

// The waiter's thread: the gate (unless `gate` says it is taken or
// absent), then the file lock, then the gate let go. The lock goes to the
// edit that wants it, else it is let go at once. Blocks in the system, not
// on the clock, so settle() does not wait for it.
void wait_in_system(const std::shared_ptr<LockWaits>& q, const std::shared_ptr<Waiter>& w, int raw, Gate gate) {
  LockFd fd(raw);
  if (gate == Gate::Busy) gate = enter_gate(fd.get(), true);
  bool had = gate == Gate::Taken || gate == Gate::Absent;
  while (had && ::flock(fd.get(), LOCK_EX) != 0) had = errno == EINTR;
  if (gate == Gate::Taken) leave_gate(fd.get());
  bool waited_for = false;
  {
    const std::lock_guard<std::mutex> g(q->mu);
    // No longer waiting: an edit that starts now tries the lock itself.
    if (q->waiter == w) q->waiter.reset();
    w->done = true;
    if (had && w->wanted) w->held = fd.release();
    ++q->changes;
    waited_for = q->parked > 0;
  }
  if (waited_for) wake(*q);
}

enum class Got { Lock, Again, No };

// The file lock of `fd` (an open regular lock file, `st`) for an edit: at
// once when it and the gate are free, else (unless `deadline` allows no
// wait) handed over by this process's waiter for the file, started when
// there is none, by the deadline. Again: the waiter let the lock go before
// it was wanted (`fd` is let go; the path is to be opened again).
Got take(const std::shared_ptr<LockWaits>& qp, LockFd& fd, const struct stat& st, Deadline& deadline) {
  LockWaits& q = *qp;
  const Gate gate = enter_gate(fd.get(), false);
  if (gate != Gate::Busy) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (gate == Gate::Taken) leave_gate(fd.get());
      return Got::Lock;
    }
    if (errno != EWOULDBLOCK) return Got::No;
  }
  if (deadline.none()) return Got::No;
  std::unique_lock<std::mutex> g(q.mu);
  if (q.waiter && (q.waiter->dev != st.st_dev || q.waiter->ino != st.st_ino)) {
    // It waits for a lock file since replaced (by hand): let it end alone,
    // letting go of what it gets.
    q.waiter->wanted = false;
    q.waiter.reset();
  }
  std::shared_ptr<Waiter> w = q.waiter;
  if (w) {
    w->wanted = true;
    // The gate, should this edit have it, is the waiter's to take.
    g.unlock();
    fd.reset(-1);
    g.lock();
  } else {
    w = std::make_shared<Waiter>();
    w->dev = st.st_dev;
    w->ino = st.st_ino;
    w->since = clock::now();
    w->wanted = true;
    q.waiter = w;
    g.unlock();
    try {
      std::thread thread(wait_in_system, qp, w, fd.get(), gate);
      (void)fd.release();  // the thread's now
      (void)::pthread_setname_np(thread.native_handle(), "state-lock");
      thread.detach();
    } catch (const std::system_error&) {
      g.lock();
      if (q.waiter == w) q.waiter.reset();
      return Got::No;
    }
    g.lock();
  }
  while (!w->done) {
    if (!park(q, g, deadline, [&] { return w->done; })) {
      w->wanted = false;
      return Got::No;
    }
  }
  w->wanted = false;
  if (w->held < 0) return Got::Again;
  fd.reset(std::exchange(w->held, -1));
  return Got::Lock;
}

// Sets aside what lies at a lock's path that is no lock file, as
// NAME.damaged. Done under the root folder's own flock (had by `until`),
// and only when the path is still bad once that is had: another process
// may have set it aside meanwhile and made a fresh lock file, which it may
// hold. True when the path may be opened again (set aside, gone, or a
// regular file now).
bool set_aside_bad_lock(const fs::path& file, clock::Instant until) {
  LockFd root(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return false;
  for (;;) {
    if (::flock(root.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const clock::Instant now = clock::now();
    if (now >= until) return false;
    clock::sleep_for(std::min<clock::Duration>(kLockRetry, until - now));
  }
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  fs::path aside = file;
  aside += ".damaged";
  std::error_code ec;
  fs::remove_all(aside, ec);
  fs::rename(file, aside, ec);
  return !ec;
}

// Whether `fd` is the file at `file` now (not one moved away or replaced
// while its lock was waited for).
bool still_at(int fd, const fs::path& file) {
  struct stat held{}, there{};
  return ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

// Takes the lock of a lock file, made when missing, as take() does: the
// descriptor holding it, or -1. Anything at its path that is no regular
// file (a link, a folder, a pipe) would make every edit fail for ever: it
// is set aside and the path opened again. A file that cannot be opened
// just now (out of descriptors, say) is left alone: another process may
// hold it, and moving it would let two edit at once.
int take_lock(const fs::path& file, const std::shared_ptr<LockWaits>& q, Deadline& deadline) {
  // A pass after the first follows a set-aside, or a lock file replaced
  // while its lock was waited for (the one now at the path is the lock).
  // Only a path planted again and again needs more than two: it is opened
  // again until the deadline.
  for (int pass = 0;; ++pass) {
    if (pass >= 2 && deadline.passed(*q)) return -1;
    LockFd fd(open_lock(file));
    const int err = errno;
    if (fd.get() >= 0) {
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) return -1;
      if (S_ISREG(st.st_mode)) {
        const Got got = take(q, fd, st, deadline);
        if (got == Got::No) return -1;
        if (got == Got::Lock && still_at(fd.get(), file)) return fd.release();
        continue;
      }
    } else if (err != ELOOP && err != EISDIR) {  // a link; a folder (O_CREAT)
      return -1;  // a missing folder (the machine was taken away) is not made again; the rest may pass
    }
    if (!set_aside_bad_lock(file, deadline.own())) return -1;
  }
}

// Holds an exclusive lock on a lock file for its lifetime; ok() is false
// when the lock could not be had as take_lock() says (no root, no file,
// held by another process all along).
class Lock {
 public:
  Lock(const fs::path& file, const std::shared_ptr<LockWaits>& q, Deadline& deadline)
      : fd_(take_lock(file, q, deadline)) {}
  bool ok() const { return fd_.get() >= 0; }

 private:
  LockFd fd_;
};

bool write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

StateFile::StateFile(std::string name, Json seed, Check check)
    : name_(std::move(name)), seed_(std::move(seed)), check_(std::move(check)) {}

fs::path StateFile::path() const { return sim_root_path() / name_; }

fs::path StateFile::lock_path() const {
  return sim_root_path() / (fs::path(name_).stem().string() + ".lock");
}

fs::path StateFile::damaged_path() const { return sim_root_path() / (name_ + ".damaged"); }

void StateFile::load_locked(const fs::path& file, bool& damaged, bool& unreadable, bool again) {
  damaged = false;
  unreadable = false;
  const auto id = file_id(file);
  if (!again && doc_ && file == file_ && id == id_ && !(id && recently_changed(*id))) return;
  Found found = look_at(file);
  if (found.kind == Found::Kind::Unreadable) {
    // What was read last stays; the file is read again next time.
    unreadable = true;
    if (!doc_) doc_ = std::make_shared<const Json>(seed_);
    id_.reset();
    return;
  }
  file_ = file;
  if (found.kind == Found::Kind::Missing) {
    id_.reset();
    text_.reset();
    doc_ = std::make_shared<const Json>(seed_);
    return;
  }
  if (found.kind == Found::Kind::Damaged) {
    damaged = true;
    id_.reset();
    text_.reset();
    doc_ = std::make_shared<const Json>(seed_);
    return;
  }
  // Only a new text makes a new document: a caller keeps what it made of
  // the last one while the pointer stays the same.
  if (!(doc_ && text_ == found.text)) {
    auto parsed = parse(found.text, check_);
    if (!parsed) {
      damaged = true;
      id_.reset();
      text_.reset();
      doc_ = std::make_shared<const Json>(seed_);
      return;
    }
    doc_ = std::make_shared<const Json>(std::move(*parsed));
    text_ = std::move(found.text);
  }
  id_ = found.id;
}

void StateFile::set_aside_locked(const fs::path& file) {
  const fs::path aside = file.parent_path() / (name_ + ".damaged");
  std::error_code ec;
  fs::remove_all(aside, ec);
  fs::rename(file, aside, ec);
}

bool StateFile::write_unlocked(const fs::path& file, const std::string& text) {
  const fs::path dir = file.parent_path();
  fs::path tmp = file;
  tmp += ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);  // a leftover of a writer killed mid-write, or anything planted there
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return false;
    bool ok = write_all(fd.get(), text);
    // A version never shares its identity with the one it replaces, even
    // when the clock is coarse and the inode number comes back.
    const auto old = file_id(file);
    const int64_t want = std::max(wall_ns(), old ? old->mtime_ns + 1 : 0);
    const timespec times[2] = {{0, UTIME_OMIT}, {want / 1'000'000'000, want % 1'000'000'000}};
    ok = ok && ::futimens(fd.get(), times) == 0 && ::fsync(fd.get()) == 0;
    if (!ok) {
      fs::remove(tmp, ec);
      return false;
    }
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    fs::remove(tmp, ec);
    return false;
  }
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)::fsync(folder.get());
  return true;
}

std::shared_ptr<LockWaits> StateFile::waits() {
  watch_forks();
  const pid_t pid = ::getpid();
  const std::lock_guard<std::mutex> g(g_fork_mu);
  if (!waits_ || waits_->pid != pid) {
    if (waits_) inherited().push_back(std::move(waits_));
    waits_ = std::make_shared<LockWaits>(pid);
  }
  return waits_;
}

std::shared_ptr<const StateFile::Json> StateFile::read() {
  const fs::path file = path();
  {
    std::lock_guard<std::mutex> g(mu_);
    bool damaged = false, unreadable = false;
    load_locked(file, damaged, unreadable, false);
    if (!damaged) return doc_;
  }
  // Set aside in this process's turn and under the file lock, as an edit
  // would, and only what is still damaged: a writer may have replaced it
  // since. A read waits for neither: when either is taken, the seed in
  // force now is the answer, and the next read or edit sets the file aside.
  const auto q = waits();
  if (!try_turn(*q)) {
    std::lock_guard<std::mutex> g(mu_);
    return doc_;
  }
  const Turn turn(*q);
  Deadline at_once(clock::Duration::zero());
  Lock lock(lock_path(), q, at_once);
  std::lock_guard<std::mutex> g(mu_);
  if (!lock.ok()) return doc_;
  bool damaged = false, unreadable = false;
  load_locked(file, damaged, unreadable, true);
  if (damaged) set_aside_locked(file);
  return doc_;
}

bool StateFile::edit(const std::function<bool(Json&)>& change, std::shared_ptr<const Json>* version,
                     clock::Duration wait) {
  // One edit at a time in this process, then the file lock; the cache's
  // lock is held only while the cache is looked at or brought up to date,
  // so readers never wait for a write to reach the disk.
  if (version) version->reset();
  const auto q = waits();
  Deadline deadline(wait);
  if (!take_turn(*q, deadline)) return false;
  const Turn turn(*q);
  // Nothing is written in a folder that is no longer the one checked: one
  // made again by another user after the root was removed is theirs.
  const auto root = sim_root_unchanged();
  if (!root) return false;
  const fs::path file = *root / name_;
  Lock lock(lock_path(), q, deadline);
  if (!lock.ok()) return false;
  std::shared_ptr<const Json> before;
  {
    std::lock_guard<std::mutex> g(mu_);
    bool damaged = false, unreadable = false;
    // Read again whatever the cache says: another process may have written
    // in the same tick.
    load_locked(file, damaged, unreadable, true);
    // A file that could not be read is not changed: the change would be
    // made on what was read before, losing what came since.
    if (unreadable) return false;
    if (damaged) set_aside_locked(file);
    before = doc_;
  }
  Json doc = *before;
  try {
    if (!change(doc)) {
      if (version) *version = before;
      return true;
    }
  } catch (const nlohmann::json::exception&) {
    if (version) *version = before;
    return false;
  }
  std::string text = doc.dump(2) + "\n";
  const bool written = write_unlocked(file, text);
  std::lock_guard<std::mutex> g(mu_);
  if (written) {
    file_ = file;
    id_ = file_id(file);
    text_ = std::move(text);
    doc_ = std::make_shared<const Json>(std::move(doc));
  }
  if (version) *version = doc_;
  return written;
}

}  // namespace platform
