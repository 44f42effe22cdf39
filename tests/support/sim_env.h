// A fresh simulated Mac for one test: TMPDIR and HOME point into a new
// temporary folder (each ctest entry is its own process, so this is safe).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testing_support {

class SimEnv {
 public:
  SimEnv();
  ~SimEnv();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

 private:
  std::filesystem::path root_;
};

// A gtest fixture that owns a SimEnv.
class SimTest : public ::testing::Test {
 protected:
  SimEnv env_;
};

}  // namespace testing_support
