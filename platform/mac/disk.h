// What a durable file replacement or removal asks of the system: flush a
// file's bytes, rename it over another, remove one, flush the folder that
// holds the changed entry. A rename or a removal only survives a power cut
// once its folder is flushed too.
//
// Each call answers 0 or the errno of the failure, and is logged for tests,
// oldest first:
//   "sync /home/u/prefs.tmp"
//   "rename /home/u/prefs.tmp /home/u/prefs.json"
//   "rename exclusive /home/u/a.lock /home/u/a.lock.damaged"
//   "remove /home/u/agent.plist"
//   "sync folder /home/u"
// fail_next(kind, err) makes the next call of that kind ("sync", "rename",
// "rename exclusive", "remove", "sync folder") fail with `err` without doing
// it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::disk {

// Flushes the open file `fd` (named `name` in the log) to the disk.
int sync_file(int fd, const std::filesystem::path& name);
// Renames `from` over `to` (one step: `to` holds its old or its new text).
int rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` (a file, a link, a folder: whatever stands there) to `to`
// only when nothing stands at `to`, in one step: EEXIST when something does,
// and nothing is replaced. ENOTSUP where the file system cannot rename
// without replacing.
int rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the file `path` (not a folder: that is EISDIR or EPERM); ENOENT
// when there is none.
int remove(const std::filesystem::path& path);
// Flushes the folder's entries (a rename or removal in it) to the disk.
int sync_folder(const std::filesystem::path& folder);

}  // namespace platform::disk
