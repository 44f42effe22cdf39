#include "support/sim_env.h"

#include <cstdlib>
#include <string>

namespace testing_support {

SimEnv::SimEnv() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessaron-test-XXXXXX").string();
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
}

}  // namespace testing_support
