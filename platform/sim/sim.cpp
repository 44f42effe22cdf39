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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/folder_walk.h"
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

// Where the root lies for one TMPDIR and user (locate()).
struct Place {
  fs::path root;
  // Why a folder on the way there is not to be trusted, as claim_sim_root()
  // says it; "" when every one may be.
  std::string refusal;
};

// A root this process claimed or made: which folder it was. It is held
// open for the process's life, so that no folder made after it is gone
// can have its number.
struct Claimed {
  dev_t dev = 0;
  ino_t ino = 0;
  std::unique_ptr<Fd> held;
};

struct RootCache {
  std::mutex mu;
  std::map<std::string, Claimed> made;  // by path
  bool known = false;
  std::string last_tmpdir;  // "" when TMPDIR is unset
  uid_t last_user = 0;
  Place last;
};

RootCache& root_cache() {
  static auto* c = new RootCache;  // never destroyed: threads ask until exit
  return *c;
}

// The system folders the program writes in, each after its parent: those
// every Mac has, so that the program never has to create them (daemons put
// their socket in /var/run, launchd its log in /var/log).
// The folder of the stand-in tools that administrator scripts run
// (launchctl.h) is made and checked with them.
constexpr const char* kSystemFolders[] = {
    "Library", "Library/LaunchDaemons", "Library/PrivilegedHelperTools", "var", "var/run", "var/log", "var/db",
    "var/db/launchd", ".tools"};

std::string refusal(const fs::path& dir, const std::string& why, bool remove_it) {
  return "the simulated Mac's folder " + dir.string() + " " + why +
         (remove_it ? ": remove it, or set TMPDIR to a folder of your own" : ": set TMPDIR to a folder of your own");
}

// The refusal for `dir`, a folder or link on the way to the root.
std::string refusal_on_way(const fs::path& dir, const std::string& why) {
  return "the simulated Mac's folder lies in " + dir.string() + ", which " + why +
         ": set TMPDIR to a folder of your own";
}

bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why the root or one of its system folders, which lstat() described as
// `st`, is not to be trusted by `user`; "" when it is.
std::string distrust(const struct stat& st, uid_t user) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link, not a folder";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != user) return owner_text(st, user, false);
  if (others_may_write(st)) return "can be written by other users (mode " + mode_text(st) + ")";
  return "";
}

std::string root_name(bool shared, uid_t user) {
  return shared ? "tessaron-sim-" + std::to_string(user) : std::string("tessaron-sim");
}

// The root's place for TMPDIR `tmpdir` (/tmp when unset or empty) and
// `user`. The way there is walked as walk_folders() does
// (platform/base/folder_walk.h), so that the root's path holds no link:
// the program uses the root by that path for its whole life, and no link
// met on the way is looked at again. (macOS's own TMPDIR lies behind
// root's /var -> private/var.)
Place locate(const char* tmpdir, uid_t user) {
  std::error_code ec;
  const fs::path given = fs::absolute(tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp"), ec);
  // Where the walk cannot go on for want of a folder: the root as named.
  const fs::path named = given / root_name(false, user);
  const FolderWalk walk = walk_folders(given, user);
  if (walk.error == ENOENT) {
    return Place{named, refusal(named, "cannot be made (" + system_text(walk.error) + ")", false)};
  }
  if (!walk.why.empty()) return Place{named, refusal_on_way(walk.stopped_at, walk.why)};
  // A TMPDIR that others may write in too, as /tmp, is shared: each user
  // has a root of their own there, so that none is locked out by another's.
  struct stat st{};
  if (::lstat(walk.path.c_str(), &st) != 0) {
    return Place{named, refusal_on_way(walk.path, "cannot be looked at (" + system_text(errno) + ")")};
  }
  return {walk.path / root_name(others_may_write(st), user), ""};
}

// The place for the current TMPDIR and user. Holds c.mu. Kept while both
// stay the same, so the usual call walks no path; a place refused is
// looked at again at the next call.
const Place& place_locked(RootCache& c) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string_view tmpdir = tmp ? tmp : "";
  const uid_t user = ::geteuid();
  if (!c.known || !c.last.refusal.empty() || c.last_tmpdir != tmpdir || c.last_user != user) {
    c.last_tmpdir = tmpdir;
    c.last_user = user;
    c.last = locate(tmp, user);
    c.known = true;
  }
  return c.last;
}

// Whether the folder `dir` is there (false: missing); an error when it is
// there but not to be trusted, or cannot be looked at.
std::expected<bool, std::string> trusted_folder(const fs::path& dir, uid_t user) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    return std::unexpected(refusal(dir, "cannot be looked at (" + system_text(err) + ")", false));
  }
  if (std::string why = distrust(st, user); !why.empty()) return std::unexpected(refusal(dir, why, true));
  return true;
}

// Makes the folder `dir` with `mode`, whatever the umask, where it is
// missing. mkdir() makes a folder of this user or fails: what another
// process put there meanwhile (EEXIST) is left to be looked at as anything
// found.
std::expected<void, std::string> make_folder(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    // Made here, in a folder no one else may write in: still this one.
    if (::chmod(dir.c_str(), mode) == 0) return {};
  } else if (errno == EEXIST) {
    return {};
  }
  return std::unexpected(refusal(dir, "cannot be made (" + system_text(errno) + ")", false));
}

// Makes and checks the root and its system folders (claim_sim_root()).
std::expected<void, std::string> make_trusted(const fs::path& root, uid_t user) {
  std::vector<fs::path> folders{root};
  for (const char* dir : kSystemFolders) folders.push_back(root / dir);
  // Everything already there first: a folder that fails leaves the root
  // as it was.
  std::vector<fs::path> missing;
  for (const fs::path& dir : folders) {
    auto there = trusted_folder(dir, user);
    if (!there) return std::unexpected(there.error());
    if (!*there) missing.push_back(dir);
  }
  for (const fs::path& dir : missing) {
    if (auto made = make_folder(dir, dir == root ? 0700 : 0755); !made) return made;
    auto there = trusted_folder(dir, user);
    if (!there) return std::unexpected(there.error());
    if (!*there) return std::unexpected(refusal(dir, "cannot be made (" + system_text(ENOENT) + ")", false));
  }
  return {};
}

// Remembers `root`, just made or checked, as this process's. Holds c.mu.
void remember_locked(RootCache& c, const fs::path& root) {
  if (c.made.count(root.native()) > 0) return;
  auto held = std::make_unique<Fd>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (held->get() < 0 || ::fstat(held->get(), &st) != 0 || !distrust(st, ::geteuid()).empty()) return;
  c.made[root.native()] = Claimed{st.st_dev, st.st_ino, std::move(held)};
}

std::string refusal_since_start(const fs::path& dir, const std::string& why) {
  return "the simulated Mac's folder " + dir.string() + " " + why + " since the program started: start the program again";
}

}  // namespace

fs::path sim_root_path_for(const char* tmpdir, uid_t user) { return locate(tmpdir, user).root; }

fs::path sim_root_path() {
  RootCache& c = root_cache();
  std::lock_guard<std::mutex> g(c.mu);
  return place_locked(c).root;
}

fs::path sim_root() {
  // Made once per root: the periodic threads ask for it on every pass. A
  // root that is gone after it was made is a machine taken away (its test
  // is over): it is not made again, and what still runs there fails.
  RootCache& c = root_cache();
  fs::path root;
  {
    std::lock_guard<std::mutex> g(c.mu);
    const Place& place = place_locked(c);
    root = place.root;
    // Nothing is made in a place the program would have refused.
    if (c.made.count(root.native()) > 0 || !place.refusal.empty()) return root;
  }
  // The program claimed its root before it wrote anything (a root that
  // fails the check stopped it there); here it is only made as that would.
  if (make_trusted(root, ::geteuid())) {
    std::lock_guard<std::mutex> g(c.mu);
    remember_locked(c, root);
  }
  return root;
}

std::expected<fs::path, std::string> sim_root_unchanged() {
  RootCache& c = root_cache();
  fs::path root;
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> g(c.mu);
    const Place& place = place_locked(c);
    if (!place.refusal.empty()) return std::unexpected(place.refusal);
    root = place.root;
    if (const auto it = c.made.find(root.native()); it != c.made.end()) {
      dev = it->second.dev;
      ino = it->second.ino;
      known = true;
    }
  }
  // Not made yet by this process: made and checked now.
  if (!known) return claim_sim_root();
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(refusal_since_start(root, "was removed"));
    return std::unexpected(refusal(root, "cannot be looked at (" + system_text(err) + ")", false));
  }
  // What stands there now is refused as at the start; else it is another
  // folder of the user's: the machine the program ran on is gone.
  if (std::string why = distrust(st, ::geteuid()); !why.empty()) return std::unexpected(refusal(root, why, true));
  if (st.st_dev != dev || st.st_ino != ino) return std::unexpected(refusal_since_start(root, "was replaced"));
  return root;
}

std::expected<fs::path, std::string> sim_folder(std::string_view relative) {
  auto root = sim_root_unchanged();
  if (!root) return root;
  const fs::path dir = *root / fs::path(relative);
  const uid_t user = ::geteuid();
  auto there = trusted_folder(dir, user);
  if (!there) return std::unexpected(there.error());
  if (*there) return dir;
  if (auto made = make_folder(dir, 0755); !made) return std::unexpected(made.error());
  there = trusted_folder(dir, user);
  if (!there) return std::unexpected(there.error());
  if (!*there) return std::unexpected(refusal(dir, "cannot be made (" + system_text(ENOENT) + ")", false));
  return dir;
}

std::expected<fs::path, std::string> claim_sim_root() {
  RootCache& c = root_cache();
  Place place;
  {
    std::lock_guard<std::mutex> g(c.mu);
    place = place_locked(c);
  }
  if (!place.refusal.empty()) return std::unexpected(place.refusal);
  if (auto trusted = make_trusted(place.root, ::geteuid()); !trusted) return std::unexpected(trusted.error());
  std::lock_guard<std::mutex> g(c.mu);
  remember_locked(c, place.root);
  return place.root;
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
