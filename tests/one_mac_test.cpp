// Two programs on one simulated Mac: two HOMEs, one TMPDIR, the displays
// shared between them.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/exe.h"
#include "support/sim_env.h"

namespace {

using testing_support::RunningApp;

class OneMacTest : public testing_support::SimTest {};

// One program switches display 2 back and forth while the other reads its
// screen's state, and so is first to find each of the other's changes: both
// answer every call, the reader shows each change, and both quit on SIGTERM.
TEST_F(OneMacTest, AProgramReadingItsScreenKeepsAnsweringWhileAnotherSwitchesModes) {
  RunningApp switcher;
  ASSERT_TRUE(switcher.started()) << switcher.first_line();
  const std::filesystem::path other_home = env_.root() / "home-2";
  std::filesystem::create_directories(other_home);
  ASSERT_EQ(::setenv("HOME", other_home.c_str(), 1), 0);
  RunningApp reader;
  ASSERT_EQ(::setenv("HOME", env_.home().c_str(), 1), 0);
  ASSERT_TRUE(reader.started()) << reader.first_line();
  const std::string key = "X-Tessaron-Key: " + reader.key();

  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Display 2 runs mode 3 (1920 x 1080 points) at first; mode 6 is 2560 x 1440.
    const bool wide = round % 2 == 0;
    ASSERT_EQ(switcher.call("set_mode", {{"display", 2}, {"mode", wide ? 6 : 3}, {"revertSecs", 0}}).body,
              R"({"ok":null})");
    const testing_support::HttpReply state = reader.request("GET", "/__shell/state", "", {key});
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(state.json()["screen"]["displays"][1]["width"], wide ? 2560 : 1920);
  }
  EXPECT_EQ(reader.request("GET", "/__shell/ping", "", {key}).body, "{}");
  EXPECT_EQ(switcher.call("list_displays").json()["ok"][1]["current"]["id"], 3);

  ASSERT_EQ(::kill(switcher.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(reader.pid(), SIGTERM), 0);
  EXPECT_EQ(switcher.wait_exit(10000), 0);
  EXPECT_EQ(reader.wait_exit(10000), 0);
}

}  // namespace
