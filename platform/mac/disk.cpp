#include "platform/mac/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/mac/disk_testing.h"
#include "platform/sim/call_log.h"

namespace platform::disk {
namespace {

struct State {
  CallLog log;
  FailureSwitches<int> failures;
};

State& state() {
  static auto* s = new State;  // never destroyed: a detached thread may still save during exit
  return *s;
}

// Logs the call; the scripted errno when one is set for `kind`, else 0.
int asked(const std::string& kind, const std::string& text) {
  state().log.add(kind + " " + text);
  return state().failures.take(kind).value_or(0);
}

}  // namespace

int sync_file(int fd, const std::filesystem::path& name) {
  if (int err = asked("sync", name.string())) return err;
  return ::fsync(fd) == 0 ? 0 : errno;
}

int rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = asked("rename", from.string() + " " + to.string())) return err;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = asked("rename exclusive", from.string() + " " + to.string())) return err;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // A file system without the flag says EINVAL, a kernel without the call
  // ENOSYS; the Mac says ENOTSUP for both.
  return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
}

int remove(const std::filesystem::path& path) {
  if (int err = asked("remove", path.string())) return err;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  if (int err = asked("sync folder", dir.string())) return err;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

std::vector<std::string> log() { return state().log.entries(); }
void clear_log() { state().log.clear(); }
void fail_next(const std::string& kind, int err) { state().failures.add(kind, err, 1); }

}  // namespace platform::disk
