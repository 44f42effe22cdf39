#include "platform/sim/sim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Holds an exclusive lock on machine.json's lock file for its lifetime.
class MachineLock {
 public:
  MachineLock() {
    fd_ = ::open((sim_root() / "machine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MachineLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

 private:
  int fd_ = -1;
};

nlohmann::ordered_json parse_machine(const std::string& text) {
  auto v = nlohmann::ordered_json::parse(text, nullptr, false);
  return v.is_object() ? v : nlohmann::ordered_json::object();
}

nlohmann::ordered_json read_machine() {
  const auto text = read_file(sim_root() / "machine.json");
  if (!text) return nlohmann::ordered_json::object();
  return parse_machine(*text);
}

// machine.json as last parsed, with the identity of the file it came from
// and its text. The periodic threads read their sections several times per
// pass; the file is read again only when its inode, size or times changed.
// File times tick coarsely (a few milliseconds), so an edit in place right
// after another could keep them all: a file changed in the last two seconds
// is always read again, and parsed again when its text differs.
// File times are the system's wall clock, not the program's.
bool recently_changed(const FileId& id) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = now.tv_sec * 1'000'000'000 + now.tv_nsec;
  return now_ns - std::max(id.mtime_ns, id.ctime_ns) < 2'000'000'000;
}

struct MachineCache {
  std::mutex mu;
  fs::path file;
  std::optional<FileId> id;
  std::optional<std::string> text;  // what `value` was parsed from
  nlohmann::ordered_json value;
};

MachineCache& machine_cache() {
  static auto* c = new MachineCache;  // never destroyed: threads read it until exit
  return *c;
}

// The section when machine.json has it; the parse is reused while the file
// is unchanged. No lock needed: the file is only ever replaced whole.
std::optional<nlohmann::ordered_json> cached_section(const std::string& name) {
  MachineCache& c = machine_cache();
  // A root that is gone has no file: the caller then goes through sim_root().
  const fs::path file = sim_root_path() / "machine.json";
  const auto id = file_id(file);
  if (!id) return std::nullopt;
  std::lock_guard<std::mutex> g(c.mu);
  if (!(c.id == id && c.file == file) || recently_changed(*id)) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    if (text != c.text || c.file != file) {
      c.value = parse_machine(*text);
      c.text = std::move(text);
    }
    c.file = file;
    // A file replaced while it was read is read again next time.
    c.id = file_id(file) == id ? id : std::nullopt;
  }
  auto it = c.value.find(name);
  if (it == c.value.end()) return std::nullopt;
  return *it;
}

void write_machine(const nlohmann::ordered_json& v) {
  fs::path target = sim_root() / "machine.json";
  fs::path tmp = target;
  tmp += ".tmp";
  (void)write_file(tmp, v.dump(2) + "\n");
  // On a machine taken away there is nothing to write to; the file stays
  // as it was (absent).
  std::error_code ec;
  fs::rename(tmp, target, ec);
}

}  // namespace

std::optional<std::string> read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool write_file(const fs::path& p, std::string_view text, mode_t mode) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ::close(fd) == 0 && text.empty();
}

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

struct RootCache {
  std::mutex mu;
  std::set<std::string> made;
  std::string last_base;
  fs::path last_root;
};

RootCache& root_cache() {
  static auto* c = new RootCache;  // never destroyed: threads ask until exit
  return *c;
}

// The root for the current TMPDIR; `made` tells whether it was made before.
// Holds c.mu. The last root is kept, so the usual call builds no path.
fs::path root_locked(RootCache& c, bool& made) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string_view base = tmp && *tmp ? tmp : "/tmp";
  if (c.last_base != base || c.last_root.empty()) {
    c.last_base = base;
    c.last_root = fs::path(base) / "tessaron-sim";
  }
  made = c.made.count(c.last_root.native()) > 0;
  return c.last_root;
}

}  // namespace

fs::path sim_root_path() {
  RootCache& c = root_cache();
  std::lock_guard<std::mutex> g(c.mu);
  bool made = false;
  return root_locked(c, made);
}

fs::path sim_root() {
  // Made once per root: the periodic threads ask for it on every pass. A
  // root that is gone after it was made is a machine taken away (its test
  // is over): it is not made again, and what still runs there fails.
  RootCache& c = root_cache();
  fs::path root;
  {
    std::lock_guard<std::mutex> g(c.mu);
    bool made = false;
    root = root_locked(c, made);
    if (made) return root;
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  // The system folders every Mac has, so that the program never has to
  // create them (daemons put their socket in /var/run, launchd their log in
  // /var/log).
  for (const char* dir : {"var/run", "var/log", "Library/LaunchDaemons"}) fs::create_directories(root / dir, ec);
  if (fs::is_directory(root, ec)) {
    std::lock_guard<std::mutex> g(c.mu);
    c.made.insert(root.native());
  }
  return root;
}

fs::path system_path(std::string_view absolute) {
  std::string_view rel = absolute;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return sim_root() / fs::path(rel);
}

nlohmann::ordered_json machine_section(const std::string& name, const nlohmann::ordered_json& fallback) {
  return machine_section_or_make(name, [&] { return fallback; });
}

nlohmann::ordered_json machine_section_or_make(const std::string& name,
                                              const std::function<nlohmann::ordered_json()>& make_fallback) {
  if (auto cached = cached_section(name)) return *cached;
  MachineLock lock;
  auto m = read_machine();
  auto it = m.find(name);
  if (it != m.end()) return *it;
  const auto fallback = make_fallback();
  m[name] = fallback;
  write_machine(m);
  return fallback;
}

void set_machine_section(const std::string& name, const nlohmann::ordered_json& value) {
  MachineLock lock;
  auto m = read_machine();
  m[name] = value;
  write_machine(m);
}

}  // namespace platform
