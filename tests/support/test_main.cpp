// The tests' entry point. ctest runs every test as its own process, many at
// once; the simulated Mac outlives a program on it (its state is files under
// $TMPDIR/tessaron-sim/), so processes sharing one TMPDIR would see each
// other's modes, switched-off displays and grants. Each process therefore
// runs on a fresh Mac and a fresh home of its own (a SimEnv for the whole
// run), removed when it ends; a SimTest inside gets another one beside it
// (support/sim_env.h).
#include <gtest/gtest.h>

#include <memory>

#include "support/sim_env.h"

namespace {

class FreshMacForTheProcess : public ::testing::Environment {
 public:
  void SetUp() override { env_ = std::make_unique<testing_support::SimEnv>(); }
  void TearDown() override { env_.reset(); }

 private:
  std::unique_ptr<testing_support::SimEnv> env_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new FreshMacForTheProcess);  // gtest owns it
  return RUN_ALL_TESTS();
}
