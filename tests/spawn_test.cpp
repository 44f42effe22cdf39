// The program's door to the system's programs: each program it names reaches
// that program's stand-in, and a program the simulated Mac does not have
// cannot be started.
#include "platform/mac/spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/sim/osascript.h"
#include "platform/sim/programs.h"
#include "platform/sim/ps.h"
#include "support/sim_env.h"

namespace {

class SpawnTest : public testing_support::SimTest {
 protected:
  void TearDown() override {
    platform::ps::set_fixture(std::nullopt);
    platform::osascript::set_missing(false);
  }
};

TEST_F(SpawnTest, EachProgramReachesItsStandIn) {
  platform::ps::set_fixture(" 1.5  2048 launchd\n");
  const std::string statement = "do shell script \"printf done\" with administrator privileges";
  const struct {
    const char* program;
    std::vector<std::string> args;
    platform::spawn::Env env;
    int status;
    const char* out;
  } cases[] = {
      {"sw_vers", {"-productVersion"}, {}, 0, "15.5\n"},
      {"/usr/bin/sw_vers", {"-bogus"}, {}, 1, ""},
      {"/bin/ps", {"-Aceo", "pcpu=,rss=,comm="}, {{"LC_ALL", "C"}}, 0, " 1.5  2048 launchd\n"},
      {"osascript", {"-e", statement}, {}, 0, "done"},
      {"/usr/bin/osascript", {"-e", "beep"}, {}, 1, ""},
  };
  // Each case asks only that the program start. A nonzero status, as from "-bogus" or "beep", is
  // still a value, not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto ran = platform::spawn::run(c.program, c.args, c.env);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(ran->status, c.status);
    EXPECT_EQ(ran->out, c.out);
  }
  // Only one run is listed under this name, so the failed "-bogus" run is not among the recorded
  // runs.
  EXPECT_EQ(platform::programs::runs("sw_vers"), (std::vector<std::vector<std::string>>{{"-productVersion"}}));
  ASSERT_EQ(platform::ps::invocations().size(), 1u);
  // The environment handed to run reaches ps unchanged.
  EXPECT_EQ(platform::ps::invocations()[0].env, (platform::ps::Env{{"LC_ALL", "C"}}));
  // Both osascript calls are counted, the failed one included.
  EXPECT_EQ(platform::osascript::calls().size(), 2u);
}

TEST_F(SpawnTest, ProgramsThatCannotStartFailWithNoSuchFile) {
  platform::osascript::set_missing(true);
  for (const char* program : {"osascript", "defaults", "/usr/bin/ps"}) {
    SCOPED_TRACE(program);
    // With no Env argument, the call still compiles, so run has a default for it.
    auto ran = platform::spawn::run(program, {});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().value(), ENOENT);
  }
  EXPECT_TRUE(platform::ps::invocations().empty());
}

}  // namespace
