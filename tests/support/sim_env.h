// A fresh simulated Mac for one test: TMPDIR and HOME point into a new
// temporary folder until the test ends (each ctest entry is its own
// process; the simulation's own caches assume that). Every such folder of
// a process is made directly in the TMPDIR the process was given, beside
// the others (one made while another is in force is no deeper), with a
// short name: the simulated Mac's socket must fit in a socket address
// (107 bytes). Where even that would not fit (a given TMPDIR longer than
// about 50 bytes), they are made in /tmp.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

class SimEnv {
 public:
  // Who must be able to enter the folder: the test's user alone, or any
  // user (for a program the test runs as another user). A private TMPDIR
  // (0700, as mktemp -d makes it) shuts others out: for any user the
  // folder goes where the others go only when others may enter every
  // folder on the way there, else under /tmp.
  enum class Reach { Owner, AnyUser };
  explicit SimEnv(Reach reach = Reach::Owner);
  ~SimEnv();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

 private:
  std::filesystem::path root_;
  // What HOME and TMPDIR were, given back at the end (nullopt: unset).
  std::optional<std::string> old_home_, old_tmpdir_;
};

// A gtest fixture that owns a SimEnv.
class SimTest : public ::testing::Test {
 protected:
  SimEnv env_;
};

}  // namespace testing_support
