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

#include "platform/sim/state_file.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// machine.json: any JSON object; each stand-in reads its own section and
// falls back to its default where the section is unreadable.
StateFile& machine_file() {
  static auto* f = new StateFile("machine.json", nlohmann::ordered_json::object());  // never destroyed: threads read it until exit
  return *f;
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
  {
    const auto doc = machine_file().read();
    if (auto it = doc->find(name); it != doc->end()) return *it;
  }
  // Stored only when the lock is free this moment: this is a read, and
  // waits for no lock another process holds; the next read stores it.
  nlohmann::ordered_json out;
  const bool written = machine_file().edit(
      [&](nlohmann::ordered_json& m) {
        if (auto it = m.find(name); it != m.end()) {
          out = *it;
          return false;
        }
        out = make_fallback();
        m[name] = out;
        return true;
      },
      nullptr, clock::Duration::zero());
  // A machine that cannot be written to just now still answers with the
  // default.
  if (!written && out.is_null()) out = make_fallback();
  return out;
}

bool set_machine_section(const std::string& name, const nlohmann::ordered_json& value) {
  return machine_file().edit([&](nlohmann::ordered_json& m) {
    m[name] = value;
    return true;
  });
}

bool edit_machine_section(const std::string& name, const nlohmann::ordered_json& fallback,
                          const std::function<bool(nlohmann::ordered_json&)>& change) {
  return machine_file().edit([&](nlohmann::ordered_json& m) {
    auto it = m.find(name);
    nlohmann::ordered_json section = it != m.end() ? *it : fallback;
    if (!change(section)) return false;
    m[name] = std::move(section);
    return true;
  });
}

}  // namespace platform
