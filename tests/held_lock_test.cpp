// The running program while another process holds a lock of the simulated
// Mac's state (a tool, a program stopped in the middle of an edit): a
// setting the machine cannot keep fails with a text, every other command and
// the page's state answer, and a quit signal ends the program.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "platform/sim/sim.h"
#include "support/exe.h"
#include "support/held_lock.h"
#include "support/sim_env.h"

namespace {

using json::Json;

class HeldLockTest : public testing_support::SimTest {};

void quits(testing_support::RunningApp& app) {
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(20'000), 0);
}

TEST_F(HeldLockTest, ASettingFailsWhileItsLockIsHeldElsewhere) {
  testing_support::RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  ASSERT_EQ(app.call("list_displays").status, 200);  // started up
  testing_support::HeldLock other(platform::sim_root() / "display-state.lock");
  ASSERT_TRUE(other.held());
  EXPECT_EQ(app.call("display_disable", Json{{"display", 2}, {"revertSecs", 0}}).body,
            R"({"err":"the system could not keep the setting"})");
  EXPECT_EQ(app.request("GET", "/__shell/state", "", {"X-Tessaron-Key: " + app.key()}).status, 200);
  EXPECT_EQ(app.call("list_displays").json()["ok"].size(), 3u);
  quits(app);
}

// On a fresh machine, with the lock held from before the start: the
// program reads what it can and answers every command.
TEST_F(HeldLockTest, EveryCommandAnswersWhileALockIsHeldFromBeforeTheStart) {
  for (const char* lock : {"machine.lock", "smc-state.lock", "display-state.lock", "monitor-state.lock"}) {
    SCOPED_TRACE(lock);
    testing_support::SimEnv fresh;
    testing_support::HeldLock other(platform::sim_root() / lock);
    ASSERT_TRUE(other.held());
    testing_support::RunningApp app({"--background"});
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.request("GET", "/__shell/state", "", {"X-Tessaron-Key: " + app.key()}).status, 200);
    for (const char* command : {"list_displays", "night_status", "volume_get", "awake_get", "sysmon"}) {
      EXPECT_TRUE(app.call(command).json().contains("ok")) << command;
    }
    EXPECT_EQ(app.call("ddc_read", Json{{"display", 2}, {"code", 0x10}}).body, R"({"ok":{"value":50,"max":100}})");
    quits(app);
  }
}

}  // namespace
