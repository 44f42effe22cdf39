#include "support/sim_env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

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

std::filesystem::path base_for(SimEnv::Reach reach) {
  std::filesystem::path tmp = std::filesystem::temp_directory_path();
  if (reach == SimEnv::Reach::Owner || others_enter(tmp)) return tmp;
  return "/tmp";
}

}  // namespace

SimEnv::SimEnv(Reach reach) : old_home_(env("HOME")), old_tmpdir_(env("TMPDIR")) {
  std::string tmpl = (base_for(reach) / "tessaron-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  root_ = made ? made : tmpl;
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(tmp());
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
