#include "platform/sim/sim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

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
  // A new file of a name no one can foresee (mkstemp: O_EXCL, so nothing
  // found there is opened, a link least of all), given its mode through
  // the descriptor and renamed over `p`, which replaces what lies at `p`
  // (a link itself, never its target).
  std::string tmp = p.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  while (ok && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) text.remove_prefix(static_cast<size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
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
  std::string last_tmpdir;  // "" when TMPDIR is unset
  uid_t last_user = 0;
  fs::path last_root;
};

RootCache& root_cache() {
  static auto* c = new RootCache;  // never destroyed: threads ask until exit
  return *c;
}

// The root for the current TMPDIR and user; `made` tells whether it was
// made before. Holds c.mu. The last root is kept, so the usual call builds
// no path.
fs::path root_locked(RootCache& c, bool& made) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string_view tmpdir = tmp ? tmp : "";
  const uid_t user = ::geteuid();
  if (c.last_root.empty() || c.last_tmpdir != tmpdir || c.last_user != user) {
    c.last_tmpdir = tmpdir;
    c.last_user = user;
    c.last_root = sim_root_path_for(tmp, user);
  }
  made = c.made.count(c.last_root.native()) > 0;
  return c.last_root;
}

// The system folders the program writes in, each after its parent: those
// every Mac has, so that the program never has to create them (daemons put
// their socket in /var/run, launchd its log in /var/log).
constexpr const char* kSystemFolders[] = {"Library", "Library/LaunchDaemons", "var", "var/run", "var/log"};

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string refusal(const fs::path& dir, const std::string& why, bool remove_it) {
  return "the simulated Mac's folder " + dir.string() + " " + why +
         (remove_it ? ": remove it, or set TMPDIR to a folder of your own" : ": set TMPDIR to a folder of your own");
}

// Why a folder lstat() described as `st` is not to be trusted; "" when it is.
std::string distrust(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link, not a folder";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  const uid_t user = ::geteuid();
  if (st.st_uid != user) {
    return "belongs to user " + std::to_string(st.st_uid) + ", not to you (user " + std::to_string(user) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("can be written by other users (mode ") + mode + ")";
  }
  return "";
}

// Whether the folder `dir` is there (false: missing); an error when it is
// there but not to be trusted, or cannot be looked at.
std::expected<bool, std::string> trusted_folder(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    return std::unexpected(refusal(dir, "cannot be looked at (" + system_text(err) + ")", false));
  }
  if (std::string why = distrust(st); !why.empty()) return std::unexpected(refusal(dir, why, true));
  return true;
}

// Makes and checks the root and its system folders (claim_sim_root()).
std::expected<void, std::string> make_trusted(const fs::path& root) {
  std::vector<fs::path> folders{root};
  for (const char* dir : kSystemFolders) folders.push_back(root / dir);
  // Everything already there first: a folder that fails leaves the root
  // as it was.
  std::vector<fs::path> missing;
  for (const fs::path& dir : folders) {
    auto there = trusted_folder(dir);
    if (!there) return std::unexpected(there.error());
    if (!*there) missing.push_back(dir);
  }
  for (const fs::path& dir : missing) {
    // mkdir() makes a folder of this user or fails: what another process
    // put there meanwhile (EEXIST) is looked at as anything found.
    const int made = ::mkdir(dir.c_str(), dir == root ? 0700 : 0755);
    const int err = errno;
    if (made != 0 && err != EEXIST) {
      return std::unexpected(refusal(dir, "cannot be made (" + system_text(err) + ")", false));
    }
    auto there = trusted_folder(dir);
    if (!there) return std::unexpected(there.error());
    if (!*there) return std::unexpected(refusal(dir, "cannot be made (" + system_text(ENOENT) + ")", false));
  }
  return {};
}

}  // namespace

fs::path sim_root_path_for(const char* tmpdir, uid_t user) {
  if (tmpdir && *tmpdir) return fs::path(tmpdir) / "tessaron-sim";
  return "/tmp/tessaron-sim-" + std::to_string(user);
}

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
  // The program claimed its root before it wrote anything (a root that
  // fails the check stopped it there); here it is only made as that would.
  (void)make_trusted(root);
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    std::lock_guard<std::mutex> g(c.mu);
    c.made.insert(root.native());
  }
  return root;
}

std::expected<fs::path, std::string> claim_sim_root() {
  RootCache& c = root_cache();
  fs::path root;
  {
    std::lock_guard<std::mutex> g(c.mu);
    bool made = false;
    root = root_locked(c, made);
  }
  if (auto trusted = make_trusted(root); !trusted) return std::unexpected(trusted.error());
  std::lock_guard<std::mutex> g(c.mu);
  c.made.insert(root.native());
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
