// One copy per data folder: the claim in-process, and two copies of the real
// executable on one data folder.
#include "instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/clock.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RunningApp;
using testing_support::slurp;

class InstanceTest : public testing_support::SimTest {
 protected:
  fs::path folder() const { return env_.home() / "Library/Application Support/Quillhaven"; }
};

// The claim is held by an open file, so a second claim in this process
// meets it as another copy's would.
TEST_F(InstanceTest, TheFirstClaimHoldsTheFolderAndOthersFindItsLink) {
  ASSERT_EQ(instance::claim().kind, instance::Claim::Kind::Ours);
  instance::publish("http://127.0.0.1:47470/?key=abc");
  const instance::Claim second = instance::claim();
  EXPECT_EQ(second.kind, instance::Claim::Kind::Taken);
  EXPECT_EQ(second.link, "http://127.0.0.1:47470/?key=abc");
  // The link holds the key: the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "running.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((folder() / "starting.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Let go (a start that failed): the next claim is the folder's, and the
  // old link is gone.
  instance::abandon();
  EXPECT_EQ(instance::claim().kind, instance::Claim::Kind::Ours);
  EXPECT_EQ(slurp(folder() / "running.lock"), "");
}

TEST_F(InstanceTest, WithoutAFolderToLockTheStartGoesOnAndSaysWhy) {
  ::unsetenv("HOME");
  instance::Claim c = instance::claim();
  EXPECT_EQ(c.kind, instance::Claim::Kind::Unguarded);
  EXPECT_EQ(c.why, "");

  testing_support::put(env_.root() / "a-file", "x");
  ::setenv("HOME", (env_.root() / "a-file").c_str(), 1);
  c = instance::claim();
  EXPECT_EQ(c.kind, instance::Claim::Kind::Unguarded);
  EXPECT_EQ(c.why, "Not a directory (os error 20)");
}

// Another start holds starting.lock (its own open file, so it meets this
// process's claim as another process's would).
TEST_F(InstanceTest, AStartWaitsAtMostTenSecondsForAnotherToFinishStarting) {
  namespace clk = platform::clock;
  using namespace std::chrono_literals;
  clk::use_virtual();
  fs::create_directories(folder());
  const int other = ::open((folder() / "starting.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  std::optional<instance::Claim> waited;
  clk::spawn([&] { waited = instance::claim(); });
  clk::advance(9990ms);
  EXPECT_FALSE(waited);
  clk::advance(10ms);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->kind, instance::Claim::Kind::Taken);
  EXPECT_EQ(waited->link, "");
  EXPECT_EQ(waited->why, "another copy has been starting for over 10 s");

  // Let go in time, it goes on at once.
  std::optional<instance::Claim> went_on;
  clk::spawn([&] { went_on = instance::claim(); });
  clk::advance(5s);
  EXPECT_FALSE(went_on);
  ASSERT_EQ(::flock(other, LOCK_UN), 0);
  clk::advance(20ms);
  ASSERT_TRUE(went_on);
  EXPECT_EQ(went_on->kind, instance::Claim::Kind::Ours);
  ::close(other);
}

using TwoCopiesTest = InstanceTest;

TEST_F(TwoCopiesTest, ASecondStartShowsTheRunningCopysWindowAndEnds) {
  RunningApp first({"--background"});
  ASSERT_TRUE(first.started());
  EXPECT_FALSE(first.window_visible("main"));
  const std::string link = "http://127.0.0.1:" + std::to_string(first.port()) + "/?key=" + first.key();
  EXPECT_EQ(slurp(folder() / "running.lock"), link + "\n");

  // Started by the login agent: it just ends.
  RunningApp agent({"--background"});
  EXPECT_EQ(agent.wait_exit(10000), 0);
  EXPECT_EQ(agent.first_line(), "Tessaron is already running for this data folder.");
  EXPECT_FALSE(first.window_visible("main"));

  RunningApp second;
  EXPECT_EQ(second.wait_exit(10000), 0);
  EXPECT_EQ(second.first_line(), "Tessaron is already running; its main window was brought forward: " + link);
  EXPECT_EQ(second.stderr_text(), "");
  // The running copy raised its window as reopening it does.
  EXPECT_TRUE(first.window_visible("main", 5000));
  // The first copy still answers, alone.
  EXPECT_TRUE(first.call("prefs_get").json().contains("ok"));
}

TEST_F(TwoCopiesTest, AfterACopyIsKilledTheNextStartRuns) {
  std::string old_key;
  {
    RunningApp killed({"--background"});
    ASSERT_TRUE(killed.started());
    old_key = killed.key();
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    EXPECT_EQ(killed.wait_exit(10000), 128 + SIGKILL);
  }
  RunningApp next({"--background"});
  ASSERT_TRUE(next.started()) << next.first_line() << next.stderr_text();
  EXPECT_NE(next.key(), old_key);
  EXPECT_TRUE(next.call("prefs_get").json().contains("ok"));
  EXPECT_EQ(slurp(folder() / "running.lock"),
            "http://127.0.0.1:" + std::to_string(next.port()) + "/?key=" + next.key() + "\n");
}

}  // namespace
