// One JSON document of the simulated Mac, kept in a file under its root
// ($TMPDIR/tessaron-sim/NAME) and shared by every process that runs on that
// Mac: the program, the fan helper daemon, the tests' own tools.
//
//   - Changes are read-modify-write under an exclusive lock (flock on the
//     side file NAME without its extension + ".lock", e.g. "machine.lock"):
//     edit() reads the file again under the lock before it changes
//     anything, so two processes never lose each other's changes. What
//     lies at the lock's path that is no openable regular file (a link, a
//     folder, a pipe) is set aside as e.g. "machine.lock.damaged" and a new
//     lock file made, so an edit does not fail for ever. The set-aside is
//     made under a lock of its own (flock on the root folder) and only of
//     what is still bad once that is had: a process that comes late opens
//     the lock file another one made, and the lock has one holder at a time.
//   - Nothing waits long for a lock another process holds (a tool, a
//     stopped program): an edit waits at most kLockWait for its turn, this
//     process's other edits of the file and the file lock together, and
//     fails after it, changing nothing; only while the file keeps changing
//     (other processes' edits landing one after another) does it wait on.
//     read() waits for no lock.
//   - A file is written whole or not at all: a temporary file in the same
//     folder, synced, renamed over the old one, the folder synced. A
//     process killed in the middle leaves the last whole document.
//   - Reading never hangs, overflows or throws: a file that is missing
//     gives the seed; one that is no regular file (a pipe, a link, a
//     folder), unreadable, larger than 16 MiB, not JSON, nested deeper than
//     platform::strict_json::kMaxDepth, or refused by the owner's check of
//     its shape is set aside as NAME.damaged (replacing an older one) and
//     the seed is in force again.
//   - A failed write is reported (edit() answers false) and the file keeps
//     its last whole document; the caller changes nothing in memory then.
//
// Each version written gets a modification time past the one it replaced,
// so the file's identity (platform::FileId: device, inode, size, times)
// tells versions apart: read() costs one stat() while the file is the one
// this process last read or wrote.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/sim/sim.h"

namespace platform {

class StateFile {
 public:
  using Json = nlohmann::ordered_json;
  // True when a parsed document has the shape its owner reads.
  using Check = std::function<bool(const Json&)>;

  // How long an edit waits for its turn before it fails: the file lock
  // another process holds, and this process's other edits of the file. An
  // edit of another process that lands meanwhile starts the wait for the
  // file lock again. Measured on platform::clock; a holder that lets go
  // sooner is noticed within a few tens of milliseconds.
  static constexpr std::chrono::milliseconds kLockWait{2000};

  // `name`: the file's name in the root ("display-state.json"); `seed`: the
  // document when there is none; `check`: none accepts any JSON object.
  StateFile(std::string name, Json seed, Check check = {});

  // The document as the file holds it now, or the seed. The same pointer
  // comes back while the file is unchanged, so a caller that keeps a copy
  // of what it made of the last one can tell when to make it again. A
  // damaged file is set aside only when its lock is free this moment (else
  // the next read or edit does it); the seed is in force meanwhile.
  std::shared_ptr<const Json> read();

  // Runs `change` on the document as the file holds it now, under the lock;
  // when it answers true the whole document is written. False when the
  // lock was not had within `wait` (as kLockWait says; zero: tried once;
  // `change` is not run then), the write failed, or `change` threw a JSON
  // error (nothing written then). `version`, when given, gets the document
  // the file holds when the lock is let go (what read() gives until another
  // process writes). read() does not wait for an edit's write to reach the
  // disk.
  bool edit(const std::function<bool(Json&)>& change, std::shared_ptr<const Json>* version = nullptr,
            clock::Duration wait = kLockWait);

  // Where the file is, and its lock and damaged copy.
  std::filesystem::path path() const;
  std::filesystem::path lock_path() const;
  std::filesystem::path damaged_path() const;

 private:
  // Holds mu_. Brings the cache up to `file` (`again`: whatever its
  // identity says); sets `damaged` when the file is there but unusable,
  // `unreadable` when it could not be read just now (the cache stays).
  void load_locked(const std::filesystem::path& file, bool& damaged, bool& unreadable, bool again);
  void set_aside_locked(const std::filesystem::path& file);
  // Holds the file lock, not mu_: writes `text` whole as the file.
  static bool write_unlocked(const std::filesystem::path& file, const std::string& text);

  const std::string name_;
  const Json seed_;
  const Check check_;
  // One edit at a time in this process, taken before the file lock and
  // waited for until a deadline (asked for only when there is a wait); let
  // go by unlock() (a std::lock_guard adopting it).
  class Turn {
   public:
    bool take_by(const std::function<clock::Instant()>& deadline);  // false: not had by then
    bool try_lock();
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool taken_ = false;
    int waiting_ = 0;
  };

  Turn turn_;
  std::mutex mu_;                            // the cache below; never held while waiting for the disk
  std::filesystem::path file_;               // the path `doc_` belongs to
  std::optional<FileId> id_;                 // the version `doc_` came from; none: missing
  std::optional<std::string> text_;          // its text (files changed within 2 s are compared)
  std::shared_ptr<const Json> doc_;
};

}  // namespace platform
