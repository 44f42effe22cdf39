// One copy per data folder: the claim in-process, and two copies of the real
// executable on one data folder.
#include "instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/clock.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::free_port;
using testing_support::RunningApp;
using testing_support::slurp;

class InstanceTest : public testing_support::SimTest {
 protected:
  fs::path folder() const { return env_.home() / "Library/Application Support/Quillhaven"; }

  // Holds a lock file as another copy would (an open file of its own, so
  // this process meets it as another process's), with `line` in it.
  int hold(const std::string& name, const std::string& line) {
    fs::create_directories(folder());
    const int fd = ::open((folder() / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return fd;
  }

  // Whether some process holds the lock file `name`.
  bool held(const std::string& name) const {
    const int fd = ::open((folder() / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
  }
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

TEST_F(InstanceTest, AQuittingCopySaysSoInItsLockFile) {
  ASSERT_EQ(instance::claim().kind, instance::Claim::Kind::Ours);
  instance::publish("http://127.0.0.1:47470/?key=abcdefabcdef");
  instance::mark_quitting();
  // The link is gone whole: only the one line is left.
  EXPECT_EQ(slurp(folder() / "running.lock"), "quitting\n");
  EXPECT_TRUE(held("running.lock"));
}

// Another copy holds running.lock and is quitting: a start waits for it to
// end, at most 10 s, and keeps starting.lock meanwhile.
TEST_F(InstanceTest, AStartWaitsAtMostTenSecondsForAQuittingCopyToEnd) {
  namespace clk = platform::clock;
  using namespace std::chrono_literals;
  clk::use_virtual();
  const int quitting = hold("running.lock", "quitting\n");

  std::optional<instance::Claim> waited;
  clk::spawn([&] { waited = instance::claim(); });
  clk::advance(9990ms);
  EXPECT_FALSE(waited);
  EXPECT_TRUE(held("starting.lock"));
  clk::advance(10ms);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->kind, instance::Claim::Kind::Taken);
  EXPECT_EQ(waited->link, "");
  EXPECT_EQ(waited->why, "it has been quitting for over 10 s");
  EXPECT_FALSE(held("starting.lock"));

  // It ends in time: the start goes on at once and holds the folder.
  std::optional<instance::Claim> went_on;
  clk::spawn([&] { went_on = instance::claim(); });
  clk::advance(5s);
  EXPECT_FALSE(went_on);
  ::close(quitting);
  clk::advance(20ms);
  ASSERT_TRUE(went_on);
  EXPECT_EQ(went_on->kind, instance::Claim::Kind::Ours);
  EXPECT_EQ(slurp(folder() / "running.lock"), "");
}

// What a start that found the folder taken prints and ends with; none when
// the copy it could not reach turns out to be quitting or gone.
TEST_F(InstanceTest, AHandOverSaysWhyItCouldNotAndEndsWith1WithOrWithoutBackground) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(free_port()) + "/?key=k";
  const std::string prefix = "Tessaron is already running for this data folder, but could not be reached: ";
  struct Case {
    const char* what;
    instance::Claim taken;
    bool background;
    std::optional<std::string> lock_line;  // running.lock held with this line
    std::optional<int> status;
    std::string out, err;
  };
  using K = instance::Claim::Kind;
  const Case cases[] = {
      {"started by the login agent, a running copy that does not answer", {K::Taken, unreachable, ""}, true,
       unreachable + "\n", 1, "", prefix + "Connection refused (os error 111)\n"},
      {"gave up on a start, in the background", {K::Taken, "", "another copy has been starting for over 10 s"},
       true, std::nullopt, 1, "", prefix + "another copy has been starting for over 10 s\n"},
      {"gave up on a start", {K::Taken, "", "another copy has been starting for over 10 s"}, false,
       std::nullopt, 1, "", prefix + "another copy has been starting for over 10 s\n"},
      {"gave up on a quit, in the background", {K::Taken, "", "it has been quitting for over 10 s"}, true,
       std::nullopt, 1, "", prefix + "it has been quitting for over 10 s\n"},
      {"a running copy that does not answer", {K::Taken, unreachable, ""}, false, unreachable + "\n", 1, "",
       prefix + "Connection refused (os error 111)\n"},
      {"no link", {K::Taken, "", ""}, false, "\n", 1, "", prefix + "it gave no link\n"},
      {"a copy that stopped answering as it quits", {K::Taken, unreachable, ""}, false, "quitting\n",
       std::nullopt, "", ""},
      {"a copy that has ended", {K::Taken, unreachable, ""}, false, std::nullopt, std::nullopt, "", ""},
  };
  testing_support::put(folder() / "running.lock", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = c.lock_line ? hold("running.lock", *c.lock_line) : -1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(instance::hand_over(c.taken, c.background), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    if (fd >= 0) ::close(fd);
  }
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

// A copy is quit, and started again at once: the new start waits for the
// quitting copy to end and runs, every time. Every other round starts in
// the background (the login agent); the others would hand over by
// reopening.
void start_again_at_once(const fs::path& folder, const std::function<void(RunningApp&)>& quit) {
  auto running = std::make_unique<RunningApp>(std::vector<std::string>{"--background"});
  ASSERT_TRUE(running->started()) << running->stderr_text();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    quit(*running);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    auto next = std::make_unique<RunningApp>(round % 2 ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"--background"});
    ASSERT_TRUE(next->first_line().starts_with("Tessaron is running: "))
        << next->first_line() << "\nexit " << next->wait_exit(10000) << ": " << next->stderr_text();
    EXPECT_EQ(running->wait_exit(10000), 0);
    // Reached through its link, and it holds the folder.
    EXPECT_TRUE(next->call("prefs_get").json().contains("ok"));
    EXPECT_EQ(slurp(folder / "running.lock"),
              "http://127.0.0.1:" + std::to_string(next->port()) + "/?key=" + next->key() + "\n");
    running = std::move(next);
  }
}

// The start comes at once, before the copy has acted on the signal (it
// usually still has its link in running.lock): asked, the copy says it is
// quitting from the moment kill() returned.
TEST_F(TwoCopiesTest, AStartRightAfterSigtermRunsEveryTime) {
  start_again_at_once(folder(), [&](RunningApp& app) { ASSERT_EQ(::kill(app.pid(), SIGTERM), 0); });
}

// The answer to "quit_app" comes after the copy said it is quitting.
TEST_F(TwoCopiesTest, AStartAtOnceAfterQuitAppRunsEveryTime) {
  const fs::path lock = folder() / "running.lock";
  start_again_at_once(folder(), [&](RunningApp& app) {
    ASSERT_EQ(app.call("quit_app").body, "{\"ok\":null}");
    ASSERT_EQ(slurp(lock), "quitting\n");
  });
}

// A copy that holds the folder and has said it is quitting, but never ends.
// The one case here that waits the real bound.
TEST_F(TwoCopiesTest, AStartGivesUpOnACopyQuittingForOverTenSeconds) {
  const int stuck = hold("running.lock", "quitting\n");
  RunningApp start({"--background"});
  EXPECT_EQ(start.wait_exit(30000), 1);
  EXPECT_EQ(start.first_line(), "");
  EXPECT_EQ(start.stderr_text(),
            "Tessaron is already running for this data folder, but could not be reached: "
            "it has been quitting for over 10 s\n");
  ::close(stuck);
}

// Whatever sits in a lock file's place is set aside and a fresh lock file
// made: nothing is written through it, and the guard stays on.
TEST_F(TwoCopiesTest, AnythingButAPlainLockFileIsSetAsideAndTheGuardStaysOn) {
  const fs::path outside = env_.root() / "outside.txt";
  struct Case {
    const char* what;
    std::function<void(const fs::path& place)> plant;
    mode_t aside_type;  // what the file set aside is (lstat)
  };
  const Case cases[] = {
      {"hard link to a file outside", [&](const fs::path& p) { fs::create_hard_link(outside, p); }, S_IFREG},
      {"symbolic link to a file outside", [&](const fs::path& p) { fs::create_symlink(outside, p); }, S_IFLNK},
      {"dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(env_.root() / "nowhere", p); },
       S_IFLNK},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, S_IFIFO},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, S_IFDIR},
  };
  for (const char* lock : {"running.lock", "starting.lock"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(lock) + ": " + c.what);
      fs::remove_all(folder());
      fs::create_directories(folder());
      testing_support::put(outside, "precious\n");
      fs::permissions(outside, fs::perms(0644));
      const fs::path place = folder() / lock;
      c.plant(place);

      RunningApp first({"--background"});
      ASSERT_TRUE(first.started()) << first.first_line() << first.stderr_text();
      EXPECT_EQ(first.stderr_text(), place.string() + " was not a plain file of its own: set aside as " +
                                         place.string() + ".damaged\n");
      RunningApp second({"--background"});
      EXPECT_EQ(second.wait_exit(10000), 0);
      EXPECT_EQ(second.first_line(), "Tessaron is already running for this data folder.");
      EXPECT_EQ(second.stderr_text(), "");

      struct stat st {};
      ASSERT_EQ(::stat(outside.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(slurp(outside), "precious\n");
      ASSERT_EQ(::lstat(place.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_EQ(::lstat((place.string() + ".damaged").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, c.aside_type);
      EXPECT_EQ(slurp(folder() / "running.lock"),
                "http://127.0.0.1:" + std::to_string(first.port()) + "/?key=" + first.key() + "\n");
    }
  }
}

}  // namespace
