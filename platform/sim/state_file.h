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
//     stopped program), and a busy lock is had in turn. An edit tries the
//     file lock once; when another holds it, a thread of this process (one
//     per file at a time: every edit that finds the lock taken waits for
//     the same one) waits for it in the system and hands it to the edit.
//     Waiting processes queue at a gate (an open-file lock on the lock
//     file's first byte, which the system keeps apart from flock's): the
//     system wakes a flock's waiters but lets whoever asks first have it,
//     and a process that edits back to back would ask first again and
//     again; through the gate it queues behind the one that waits. (A
//     process stopped while it waits keeps the gate: for the others that
//     is a stuck holder like one that keeps the lock.)
//   - An edit waits for its turn (this process's other edits of the file)
//     and for the file lock until the earlier of: kLockWait after it began
//     to wait, and kLockWait after this process's thread began to wait for
//     the file lock. Then it fails, changing nothing. While a holder keeps
//     the lock, every edit of the file ends within kLockWait of the first
//     that waited, so a command of several edits costs kLockWait, not
//     kLockWait each, and a later edit fails at once; once the holder lets
//     go, the thread takes the lock (hands it over or lets it go) and edits
//     wait as before. A lock that other processes take one after another
//     is had in its turn, after a few of their edits, not kLockWait later.
//     read() waits for no lock.
//   - A child of fork() has none of its parent's threads: it waits for
//     neither the parent's edits nor its thread, and every lock this
//     process takes is let go explicitly (a child may still have the file
//     open, which would keep a lock that is only closed).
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
//     An edit fails too, writing nothing, while the root is not the folder
//     this process checked (platform::sim_root_unchanged()).
//
// Each version written gets a modification time past the one it replaced,
// so the file's identity (platform::FileId: device, inode, size, times)
// tells versions apart: read() costs one stat() while the file is the one
// this process last read or wrote.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/sim/sim.h"

namespace platform {

struct LockWaits;  // state_file.cpp

class StateFile {
 public:
  using Json = nlohmann::ordered_json;
  // True when a parsed document has the shape its owner reads.
  using Check = std::function<bool(const Json&)>;

  // How long an edit waits for its turn and for the file lock, as said
  // above. Measured on platform::clock; a holder that lets go is noticed
  // at once.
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
  // turn and the lock were not had in time (as said above, `wait` in place
  // of an edit's own kLockWait; zero: each tried once, nothing waited for;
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

  // This process's edits of the file and its thread that waits for the
  // file lock: made again in a child of fork().
  std::shared_ptr<LockWaits> waits();

  const std::string name_;
  const Json seed_;
  const Check check_;
  std::shared_ptr<LockWaits> waits_;         // see waits(); guarded by a lock of state_file.cpp's
  std::mutex mu_;                            // the cache below; never held while waiting for the disk
  std::filesystem::path file_;               // the path `doc_` belongs to
  std::optional<FileId> id_;                 // the version `doc_` came from; none: missing
  std::optional<std::string> text_;          // its text (files changed within 2 s are compared)
  std::shared_ptr<const Json> doc_;
};

}  // namespace platform
