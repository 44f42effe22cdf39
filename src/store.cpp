#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "auto.h"
#include "platform/base/fd.h"
#include "platform/mac/disk.h"

namespace store {
namespace {

// Why a file that is there gives nothing.
enum class Trouble { Damaged, Unreadable, TooLarge, Folder };

struct Finding {
  Trouble trouble;
  std::string detail;  // the system's text, for Unreadable
};

// What reading a file found: its text, nothing (missing), or trouble.
struct Whole {
  std::optional<std::string> text;
  std::optional<Finding> trouble;
};

// The file's text, at most kMaxFileSize bytes of it. Opened without
// blocking (a pipe in the file's place would wait for a writer) and judged
// by its kind and size before anything is read.
Whole read_whole(const std::filesystem::path& p) {
  const platform::Fd file(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {std::nullopt, Finding{Trouble::Unreadable, error::Error::from_errno(errno).fmt()}};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {std::nullopt, Finding{Trouble::Unreadable, error::Error::from_errno(errno).fmt()}};
  if (S_ISDIR(st.st_mode)) return {std::nullopt, Finding{Trouble::Folder, ""}};
  if (!S_ISREG(st.st_mode)) return {std::nullopt, Finding{Trouble::Unreadable, "not a plain file"}};
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return {std::nullopt, Finding{Trouble::TooLarge, ""}};
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, Finding{Trouble::Unreadable, error::Error::from_errno(errno).fmt()}};
    }
    text.append(buf, static_cast<size_t>(n));
    // It grew while being read.
    if (text.size() > kMaxFileSize) return {std::nullopt, Finding{Trouble::TooLarge, ""}};
  }
  return {std::move(text), std::nullopt};
}

static_assert(kMaxFileSize == 1 << 20, "the line below names the bound");

// The line that tells the user what was found and what happens to it.
std::string finding_line(const std::filesystem::path& p, const Finding& f) {
  const std::string kept = "the defaults are in force; the next save keeps it as " + damaged_path(p).string();
  switch (f.trouble) {
    case Trouble::Damaged:
      return p.string() + " is damaged: the defaults are in force; the next save keeps its text as " +
             damaged_path(p).string();
    case Trouble::Unreadable:
      return p.string() + " cannot be read (" + f.detail + "): " + kept;
    case Trouble::TooLarge:
      return p.string() + " is larger than 1 MiB: " + kept;
    case Trouble::Folder:
      return p.string() + " is a folder: the defaults are in force, and saving fails until it is moved";
  }
  return {};
}

// Files found giving nothing since their last save, by name.
struct Findings {
  std::mutex mu;
  std::map<std::string, Trouble, std::less<>> files;
};

Findings& findings() {
  static auto* d = new Findings;  // never destroyed, like the locks
  return *d;
}

// Records the finding; the first time since the file's last save it is
// told on stderr.
void note(const File& file, const Finding& f) {
  bool first;
  {
    Findings& d = findings();
    std::lock_guard<std::mutex> g(d.mu);
    first = d.files.insert_or_assign(std::string(file.name), f.trouble).second;
  }
  if (!first) return;
  auto p = path(file);
  if (!p) return;
  std::fprintf(stderr, "%s\n", finding_line(*p, f).c_str());
  std::fflush(stderr);
}

std::optional<Trouble> finding(const File& file) {
  Findings& d = findings();
  std::lock_guard<std::mutex> g(d.mu);
  auto it = d.files.find(file.name);
  if (it == d.files.end()) return std::nullopt;
  return it->second;
}

void forget_finding(const File& file) {
  Findings& d = findings();
  std::lock_guard<std::mutex> g(d.mu);
  if (auto it = d.files.find(file.name); it != d.files.end()) d.files.erase(it);
}

// Renames the file that gave nothing to "<name>.damaged" before it is
// replaced; the rename needs no read access. Gone by now: nothing to keep.
Result<void> set_aside(const std::filesystem::path& target) {
  const int e = platform::disk::rename(target, damaged_path(target));
  if (e != 0 && e != ENOENT) return Err(error::Error::from_errno(e));
  return {};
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

// Creates a temporary file of its own beside `target`: "<stem>.<pid>-<n>.tmp",
// exclusively, so neither another thread nor another process (nor a file a
// crashed writer left) is ever shared. The descriptor, or the errno.
std::pair<int, std::filesystem::path> create_temp(const std::filesystem::path& target) {
  static std::atomic<uint64_t> next{0};
  const std::string stem = target.stem().string() + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path tmp = target.parent_path() / (stem + std::to_string(next.fetch_add(1)) + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, std::move(tmp)};
    // A name a crashed run of the same process id left: take the next one.
    if (errno != EEXIST || attempt == 99) return {-errno, {}};
  }
}

}  // namespace

std::filesystem::path damaged_path(const std::filesystem::path& target) {
  auto p = target;
  p += ".damaged";
  return p;
}

void mark_damaged(const File& file) { note(file, Finding{Trouble::Damaged, ""}); }

std::optional<std::filesystem::path> path(const File& file) { return auto_::data_file(file.name); }

bool is_temp_name(const std::filesystem::path& target, std::string_view name) {
  const std::string stem = target.stem().string() + ".";
  if (!name.starts_with(stem) || !name.ends_with(".tmp")) return false;
  std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - 4);
  const size_t dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return false;
  for (size_t i = 0; i < middle.size(); ++i) {
    if (i != dash && (middle[i] < '0' || middle[i] > '9')) return false;
  }
  return true;
}

std::optional<json::Json> read(const File& file) {
  auto p = path(file);
  if (!p) return std::nullopt;
  Whole whole = read_whole(*p);
  if (whole.trouble) {
    note(file, *whole.trouble);
    return std::nullopt;
  }
  if (!whole.text) return std::nullopt;
  auto parsed = json::parse_strict(*whole.text);
  if (!parsed) {
    mark_damaged(file);
    return std::nullopt;
  }
  // A repeated display key at the top of a map replaces the earlier entry
  // (the parser keeps the last value); anywhere else, inside any entry (the
  // one keyed "" too) or list, it spoils the file, whatever repeats came
  // before it.
  const bool spoiled = std::ranges::any_of(parsed->duplicates, [&](const platform::strict_json::Duplicate& repeat) {
    return file.shape == Shape::Record || !repeat.path.empty();
  });
  if (spoiled) {
    mark_damaged(file);
    return std::nullopt;
  }
  return std::move(parsed->value);
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view text) {
  auto [fd, tmp] = create_temp(target);
  if (fd < 0) return Err(error::Error::from_errno(-fd));
  int err = write_all(fd, tmp, text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = platform::disk::rename(tmp, target);
  if (err != 0) {
    // Nothing half-written stays behind; the target was never touched.
    ::unlink(tmp.c_str());
    return Err(error::Error::from_errno(err));
  }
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
  // A folder in the file's place is not set aside: the rename below fails,
  // and the finding stays (and is not told again) until a save succeeds.
  const std::optional<Trouble> trouble = finding(file);
  if (trouble && *trouble != Trouble::Folder) {
    TRY(set_aside(*p));
    forget_finding(file);
  }
  TRY(replace_file(*p, text));
  if (trouble) forget_finding(file);
  return {};
}

void remove_leftover_temps() {
  auto any = path(PREFS);
  if (!any) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(any->parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    for (const File& file : ALL) {
      // "prefs.tmp": what builds before unique names left.
      const std::filesystem::path target(file.name);
      if (is_temp_name(target, name) || name == target.stem().string() + ".tmp") {
        (void)::unlink(entry.path().c_str());
        break;
      }
    }
  }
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
