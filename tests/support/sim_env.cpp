#include "support/sim_env.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper.h"
#include "platform/sim/sim.h"

namespace testing_support {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Whether every folder from / down to `dir` lets others enter.
bool others_enter(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : std::filesystem::absolute(dir)) {
    at /= part;
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

constexpr const char* kRootName = "t.XXXXXX";

// The helper's socket in the simulated Mac of a root made in `base`.
std::filesystem::path socket_under(const std::filesystem::path& base) {
  const std::filesystem::path tmp = base / kRootName / "tmp";
  return platform::sim_root_path_for(tmp.c_str(), 0) / std::string_view(helper::kSocketPath).substr(1);
}

// Where every root of this process goes: beside each other, so a root made
// while another is in force is no deeper. The TMPDIR the process was given
// (/tmp when unset), unless the simulated Mac's socket would not fit in a
// socket address there (sun_path holds 107 bytes and its end): the helper
// could not run in it, so the roots go under /tmp.
const std::filesystem::path& process_base() {
  static const std::filesystem::path base = [] {
    const char* given = std::getenv("TMPDIR");
    std::filesystem::path p = given && *given ? given : "/tmp";
    if (socket_under(p).native().size() >= sizeof(sockaddr_un::sun_path)) p = "/tmp";
    return p;
  }();
  return base;
}

std::filesystem::path base_for(SimEnv::Reach reach) {
  const std::filesystem::path& base = process_base();
  if (reach == SimEnv::Reach::Owner || others_enter(base)) return base;
  return "/tmp";
}

}  // namespace

SimEnv::SimEnv(Reach reach) : old_home_(env("HOME")), old_tmpdir_(env("TMPDIR")) {
  std::string tmpl = (base_for(reach) / kRootName).string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) ADD_FAILURE() << "cannot make a folder for a simulated Mac: " << tmpl << ": " << std::strerror(errno);
  root_ = made ? made : tmpl;
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(tmp());
  // Others may not write in it, whatever the umask: a TMPDIR they may
  // write in must be sticky, and has a simulated Mac for each user.
  std::filesystem::permissions(tmp(), std::filesystem::perms(0755));
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("TMPDIR", tmp().c_str(), 1);
}

SimEnv::~SimEnv() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  restore("HOME", old_home_);
  restore("TMPDIR", old_tmpdir_);
}

}  // namespace testing_support
