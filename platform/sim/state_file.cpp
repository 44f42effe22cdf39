#include "platform/sim/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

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

// How often a lock another process holds is tried again while an edit
// waits for it: often enough that a short hold costs little, rarely enough
// that the wait costs nothing.
constexpr clock::Duration kLockRetry = std::chrono::milliseconds(10);

// When the wait for a lock ends: `wait` after the first moment anything had
// to be waited for. The clock is not read while nothing is (a process
// forked from one with threads must not need the clock's lock, which
// another thread may have held at the fork).
class Deadline {
 public:
  explicit Deadline(clock::Duration wait) : wait_(wait) {}
  clock::Instant at() {
    if (!at_) at_ = clock::saturating_add(clock::now(), wait_);
    return *at_;
  }
  // The wait starts again at `now`: another process's edit has landed.
  void renew(clock::Instant now) { at_ = std::max(at(), clock::saturating_add(now, wait_)); }

 private:
  const clock::Duration wait_;
  std::optional<clock::Instant> at_;
};

// Takes an exclusive flock on `fd`, trying again every kLockRetry while
// another holds it, until `deadline` (one of zero: tried once). While the
// document `moving` (when given) changes meanwhile, edits of other
// processes are landing one after another: the lock is busy, not stuck,
// and the wait starts again; a waiter tries only now and then, and would
// rarely find free a lock that others take in turn. False when the lock
// was not had, or cannot be had at all.
bool lock_by(int fd, Deadline& deadline, const fs::path* moving = nullptr) {
  std::optional<FileId> seen;
  for (bool first = true;; first = false) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const clock::Instant now = clock::now();
    if (moving) {
      const auto id = file_id(*moving);
      if (!first && id != seen) deadline.renew(now);
      seen = id;
    }
    const clock::Instant until = deadline.at();
    if (now >= until) return false;
    clock::sleep_for(std::min<clock::Duration>(kLockRetry, until - now));
  }
}

// Sets aside what lies at a lock's path that is no lock file, as
// NAME.damaged. Done under the root folder's own flock, and only when the
// path is still bad once that is had: another process may have set it aside
// meanwhile and made a fresh lock file, which it may hold. True when the
// path may be opened again (set aside, gone, or a regular file now).
bool set_aside_bad_lock(const fs::path& file, Deadline& deadline) {
  Fd root(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0 || !lock_by(root.get(), deadline)) return false;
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

// Takes the lock of a lock file, made when missing, by `deadline` (waiting
// on while `moving` changes, as lock_by() does): the descriptor holding it,
// or -1. Only reading is needed for flock. Anything
// at its path that is no regular file (a link, a folder, a pipe) would make
// every edit fail for ever: it is set aside and the path opened again. A
// file that cannot be opened just now (out of descriptors, say) is left
// alone: another process may hold it, and moving it would let two edit at
// once.
int take_lock(const fs::path& file, Deadline& deadline, const fs::path* moving) {
  // A pass after the first follows a set-aside, or a lock file replaced
  // while its lock was waited for (the one now at the path is the lock).
  // Only a path planted again and again needs more than two: it is opened
  // again until the deadline.
  for (int pass = 0;; ++pass) {
    if (pass >= 2 && clock::now() >= deadline.at()) return -1;
    Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    const int err = errno;
    if (fd.get() >= 0) {
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) return -1;
      if (S_ISREG(st.st_mode)) {
        if (!lock_by(fd.get(), deadline, moving)) return -1;
        if (still_at(fd.get(), file)) return fd.release();
        continue;
      }
    } else if (err != ELOOP && err != EISDIR) {  // a link; a folder (O_CREAT)
      return -1;  // a missing folder (the machine was taken away) is not made again; the rest may pass
    }
    if (!set_aside_bad_lock(file, deadline)) return -1;
  }
}

// Holds an exclusive lock on a lock file for its lifetime; ok() is false
// when the lock could not be had as take_lock() says (no root, no file,
// held by another process all along).
class Lock {
 public:
  Lock(const fs::path& file, Deadline& deadline, const fs::path* moving = nullptr)
      : fd_(take_lock(file, deadline, moving)) {}
  bool ok() const { return fd_.get() >= 0; }

 private:
  Fd fd_;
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

bool StateFile::Turn::take_by(const std::function<clock::Instant()>& deadline) {
  std::unique_lock<std::mutex> g(mu_);
  if (taken_) {
    const clock::Instant now = clock::now();
    const clock::Instant until = deadline();
    const clock::Duration left = until > now ? until - now : clock::Duration::zero();
    ++waiting_;
    const bool had = clock::wait_for(g, cv_, left, [&] { return !taken_; });
    --waiting_;
    if (!had) return false;
  }
  taken_ = true;
  return true;
}

bool StateFile::Turn::try_lock() {
  std::lock_guard<std::mutex> g(mu_);
  return !std::exchange(taken_, true);
}

void StateFile::Turn::unlock() {
  bool waited_for = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    taken_ = false;
    waited_for = waiting_ > 0;
  }
  // The clock only when there is a waiter to wake (see Deadline).
  if (waited_for) clock::notify_all(cv_);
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
  std::unique_lock<Turn> turn(turn_, std::try_to_lock);
  if (!turn.owns_lock()) {
    std::lock_guard<std::mutex> g(mu_);
    return doc_;
  }
  Deadline now(clock::Duration::zero());
  Lock lock(lock_path(), now);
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
  Deadline deadline(wait);
  if (!turn_.take_by([&] { return deadline.at(); })) return false;
  std::lock_guard<Turn> turn(turn_, std::adopt_lock);
  const fs::path file = sim_root() / name_;
  Lock lock(lock_path(), deadline, &file);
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
