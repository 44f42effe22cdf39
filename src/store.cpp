#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "auto.h"
#include "platform/mac/disk.h"

namespace store {
namespace {

// The whole file, or none when it cannot be opened or read to the end.
std::optional<std::string> read_whole(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Writes all of `text` to `fd` (named `name`) and flushes it to the disk;
// errno on failure.
int write_all(int fd, const std::filesystem::path& name, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return platform::disk::sync_file(fd, name);
}

// Names of the files found damaged since their last save.
struct Damaged {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};

Damaged& damaged() {
  static auto* d = new Damaged;  // never destroyed, like the locks
  return *d;
}

bool take_damaged(const File& file) {
  Damaged& d = damaged();
  std::lock_guard<std::mutex> g(d.mu);
  return d.names.erase(std::string(file.name)) > 0;
}

// Keeps the damaged file's text as "<name>.damaged" before it is replaced.
// A file that cannot be read any more has nothing to keep.
Result<void> keep_damaged(const std::filesystem::path& target) {
  auto text = read_whole(target);
  if (!text) return {};
  return replace_file(damaged_path(target), *text);
}

}  // namespace

std::filesystem::path damaged_path(const std::filesystem::path& target) {
  auto p = target;
  p += ".damaged";
  return p;
}

void mark_damaged(const File& file) {
  Damaged& d = damaged();
  std::lock_guard<std::mutex> g(d.mu);
  d.names.emplace(file.name);
}

std::optional<std::filesystem::path> path(const File& file) { return auto_::data_file(file.name); }

std::filesystem::path temp_path(const std::filesystem::path& target) {
  return std::filesystem::path(target).replace_extension("tmp");
}

std::optional<json::Json> read(const File& file) {
  auto p = path(file);
  if (!p) return std::nullopt;
  auto text = read_whole(*p);
  if (!text) return std::nullopt;
  auto parsed = json::parse_strict(*text);
  if (!parsed) {
    mark_damaged(file);
    return std::nullopt;
  }
  if (parsed->duplicate) {
    // A repeated display key at the top of a map replaces the earlier entry
    // (the parser keeps the last value); anywhere else it spoils the file.
    bool top_level = parsed->duplicate->first.empty();
    if (file.shape == Shape::Record || !top_level) {
      mark_damaged(file);
      return std::nullopt;
    }
  }
  return std::move(parsed->value);
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view text) {
  auto tmp = temp_path(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(error::Error::from_errno(errno));
  int err = write_all(fd, tmp, text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // Nothing half-written stays behind; the target was never touched.
    ::unlink(tmp.c_str());
    return Err(error::Error::from_errno(err));
  }
  if (int e = platform::disk::rename(tmp, target)) return Err(error::Error::from_errno(e));
  // The new name is an entry of the folder: flushed too, it survives a power cut.
  if (int e = platform::disk::sync_folder(target.parent_path())) return Err(error::Error::from_errno(e));
  return {};
}

Result<void> remove_file(const std::filesystem::path& target) {
  const int removed = platform::disk::remove(target);
  if (removed != 0 && removed != ENOENT) return Err(error::Error::from_errno(removed));
  const int synced = platform::disk::sync_folder(target.parent_path());
  if (synced != 0 && !(removed == ENOENT && synced == ENOENT)) return Err(error::Error::from_errno(synced));
  return {};
}

Result<void> save_text(const File& file, std::string_view text) {
  auto p = path(file);
  if (!p) {
    if (file.no_folder == NoFolder::KeepInMemory) return {};
    return Err("no data folder");
  }
  auto guard = lock(file);
  std::error_code ec;
  std::filesystem::create_directories(p->parent_path(), ec);
  if (ec) return Err(error::Error::from(ec));
  if (take_damaged(file)) {
    if (auto kept = keep_damaged(*p); !kept) {
      mark_damaged(file);  // the next save tries again
      return kept;
    }
  }
  return replace_file(*p, text);
}

Result<void> save(const File& file, const json::Json& value) { return save_text(file, json::dump(value, 2)); }

std::unique_lock<std::recursive_mutex> lock(const File& file) {
  // Never destroyed: a detached thread may still save while the process exits.
  static auto* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::recursive_mutex, std::less<>>;
  std::recursive_mutex* m;
  {
    std::lock_guard<std::mutex> g(*guard);
    auto it = locks->find(file.name);
    if (it == locks->end()) it = locks->try_emplace(std::string(file.name)).first;
    m = &it->second;
  }
  return std::unique_lock<std::recursive_mutex>(*m);
}

}  // namespace store
