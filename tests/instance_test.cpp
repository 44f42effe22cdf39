// One copy per data folder: the claim in-process, and two copies of the real
// executable on one data folder.
#include "instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/mac/disk_testing.h"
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
  EXPECT_EQ(c.why, (env_.root() / "a-file/Library/Application Support/Quillhaven").string() +
                       ": Not a directory (os error 20)");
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

// What stands at a name, as the cases below say it ("none" when nothing).
std::string kind_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "none";
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return st.st_nlink == 1 ? "file" : "file of " + std::to_string(st.st_nlink) + " names";
    case S_IFLNK:
      return "link";
    case S_IFDIR:
      return "folder";
    case S_IFIFO:
      return "pipe";
    default:
      return "other";
  }
}

// Puts a thing of `kind` at `p`: "file" (holding "old\n"), "link" (to a
// file outside), "folder", "pipe", "second name" (of a file outside) or
// "name of .damaged" (a second name of `p`.damaged).
void plant(const fs::path& p, const std::string& kind, const fs::path& outside) {
  if (kind == "file") {
    testing_support::put(p, "old\n");
  } else if (kind == "link") {
    fs::create_symlink(outside, p);
  } else if (kind == "folder") {
    fs::create_directory(p);
  } else if (kind == "pipe") {
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
  } else if (kind == "second name") {
    fs::create_hard_link(outside, p);
  } else if (kind == "name of .damaged") {
    fs::create_hard_link(p.string() + ".damaged", p);
  } else {
    FAIL() << kind;
  }
}

// What stands at a lock file's name and where it is to be set aside, and
// where it goes: to "NAME.damaged" when nothing or a plain file is there,
// else to the first free numbered name; nothing but a plain file at
// "NAME.damaged" is ever replaced.
struct SetAsideCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> planted;  // suffix of the lock's name, kind (plant())
  std::string aside;                                          // where it went ("" nowhere)
  std::vector<std::pair<std::string, std::string>> after;     // suffix, kind found there
  bool at_once;                                               // also met by two starts at once
};
const SetAsideCase kSetAsideCases[] = {
    {"a link, nothing set aside before", {{"", "link"}}, ".damaged", {{".damaged", "link"}, {".damaged.1", "none"}},
     false},
    {"a link, a file set aside before", {{".damaged", "file"}, {"", "link"}}, ".damaged",
     {{".damaged", "link"}, {".damaged.1", "none"}}, false},
    {"a link, a folder at .damaged", {{".damaged", "folder"}, {"", "link"}}, ".damaged.1",
     {{".damaged", "folder"}, {".damaged.1", "link"}}, true},
    {"a folder, a file at .damaged (a folder cannot replace it)", {{".damaged", "file"}, {"", "folder"}},
     ".damaged.1", {{".damaged", "file"}, {".damaged.1", "folder"}}, false},
    {"a folder, a folder at .damaged", {{".damaged", "folder"}, {"", "folder"}}, ".damaged.1",
     {{".damaged", "folder"}, {".damaged.1", "folder"}}, false},
    {"a pipe, a link at .damaged", {{".damaged", "link"}, {"", "pipe"}}, ".damaged.1",
     {{".damaged", "link"}, {".damaged.1", "pipe"}}, false},
    {"a pipe, a pipe at .damaged", {{".damaged", "pipe"}, {"", "pipe"}}, ".damaged.1",
     {{".damaged", "pipe"}, {".damaged.1", "pipe"}}, false},
    {"a link, a folder at .damaged and a file at .damaged.1 (a numbered name is never replaced)",
     {{".damaged", "folder"}, {".damaged.1", "file"}, {"", "link"}}, ".damaged.2",
     {{".damaged", "folder"}, {".damaged.1", "file"}, {".damaged.2", "link"}}, false},
    {"a second name of a file nobody holds", {{"", "second name"}}, ".damaged",
     {{".damaged", "file of 2 names"}, {".damaged.1", "none"}}, false},
    {"a second name of what was set aside before", {{".damaged", "file"}, {"", "name of .damaged"}}, ".damaged",
     {{".damaged", "file"}, {".damaged.1", "none"}}, true},
    {"a plain file of its own", {{"", "file"}}, "", {{".damaged", "none"}}, false},
};

// The line a start writes when it sets `place` aside as `place``aside`.
std::string set_aside_line(const fs::path& place, const std::string& aside) {
  if (aside.empty()) return "";
  return place.string() + " was not a plain file of its own: set aside as " + place.string() + aside + "\n";
}

// Plants the case in a fresh data folder, at the lock file `lock`.
fs::path plant_case(const fs::path& folder, const char* lock, const SetAsideCase& c, const fs::path& outside) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  testing_support::put(outside, "precious\n");
  const fs::path place = folder / lock;
  for (const auto& [suffix, kind] : c.planted) plant(place.string() + suffix, kind, outside);
  return place;
}

// What the case leaves: a fresh lock file, and the rest where it says.
void expect_after(const fs::path& place, const SetAsideCase& c) {
  EXPECT_EQ(kind_at(place), "file");
  for (const auto& [suffix, kind] : c.after) EXPECT_EQ(kind_at(place.string() + suffix), kind) << suffix;
}

TEST_F(InstanceTest, ALockFileIsSetAsideBesideWhateverStandsAtItsDamagedName) {
  const fs::path outside = env_.root() / "outside.txt";
  for (const char* lock : {"running.lock", "starting.lock"}) {
    for (const SetAsideCase& c : kSetAsideCases) {
      SCOPED_TRACE(std::string(lock) + ": " + c.what);
      const fs::path place = plant_case(folder(), lock, c, outside);
      testing::internal::CaptureStderr();
      const instance::Claim claimed = instance::claim();
      EXPECT_EQ(testing::internal::GetCapturedStderr(), set_aside_line(place, c.aside));
      EXPECT_EQ(claimed.kind, instance::Claim::Kind::Ours) << claimed.why;
      expect_after(place, c);
      EXPECT_EQ(slurp(outside), "precious\n");
      instance::abandon();
    }
  }
}

// When it cannot be set aside the start goes on unguarded, and says so
// naming the file the trouble is about.
TEST_F(InstanceTest, ALockFileThatCannotBeSetAsideIsNamedInTheReason) {
  const fs::path outside = env_.root() / "outside.txt";
  const fs::path running = folder() / "running.lock";
  const std::string damaged = running.string() + ".damaged";
  const auto fresh = [&] {
    fs::remove_all(folder());
    fs::create_directories(folder());
    plant(running, "link", outside);
    plant(damaged, "folder", outside);
  };

  // Every numbered name taken too.
  fresh();
  for (int n = 1; n <= 99; ++n) fs::create_directory(damaged + "." + std::to_string(n));
  instance::Claim c = instance::claim();
  EXPECT_EQ(c.kind, instance::Claim::Kind::Unguarded);
  EXPECT_EQ(c.why, running.string() + " could not be set aside: " + damaged + " and " + damaged + ".1 to " +
                       damaged + ".99 are all taken");
  EXPECT_EQ(kind_at(running), "link");

  fresh();
  platform::disk::fail_next("rename exclusive", EACCES);
  c = instance::claim();
  EXPECT_EQ(c.kind, instance::Claim::Kind::Unguarded);
  EXPECT_EQ(c.why, running.string() + " could not be set aside as " + damaged +
                       ".1: Permission denied (os error 13)");
  EXPECT_EQ(kind_at(running), "link");

  // A file system that cannot rename without replacing: looked at first.
  fresh();
  fs::create_directory(damaged + ".1");
  platform::disk::fail_next("rename exclusive", ENOTSUP);
  platform::disk::fail_next("rename exclusive", ENOTSUP);
  testing::internal::CaptureStderr();
  c = instance::claim();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            running.string() + " was not a plain file of its own: set aside as " + damaged + ".2\n");
  EXPECT_EQ(c.kind, instance::Claim::Kind::Ours);
  EXPECT_EQ(kind_at(damaged + ".1"), "folder");
  EXPECT_EQ(kind_at(damaged + ".2"), "link");
  instance::abandon();
}

// A backup tool gave the lock file a live copy holds a second name: the
// copy still holds the folder; once nobody holds the file, it is set aside.
TEST_F(InstanceTest, ALockFileALiveCopyHoldsIsNeverSetAsideWhateverItsNames) {
  namespace clk = platform::clock;
  using namespace std::chrono_literals;
  clk::use_virtual();
  const fs::path backup = env_.root() / "backup";
  fs::create_directories(backup);

  const int live = hold("running.lock", "http://127.0.0.1:47470/?key=abc\n");
  fs::create_hard_link(folder() / "running.lock", backup / "running.lock");
  testing::internal::CaptureStderr();
  instance::Claim c = instance::claim();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.kind, instance::Claim::Kind::Taken);
  EXPECT_EQ(c.link, "http://127.0.0.1:47470/?key=abc");
  EXPECT_EQ(kind_at(folder() / "running.lock"), "file of 2 names");
  EXPECT_EQ(kind_at(folder() / "running.lock.damaged"), "none");
  ::close(live);

  // Another start holds starting.lock, which has a second name: waited for.
  const int starting = hold("starting.lock", "");
  fs::create_hard_link(folder() / "starting.lock", backup / "starting.lock");
  std::optional<instance::Claim> waited;
  testing::internal::CaptureStderr();
  clk::spawn([&] { waited = instance::claim(); });
  clk::advance(5s);
  EXPECT_FALSE(waited);
  EXPECT_EQ(kind_at(folder() / "starting.lock.damaged"), "none");
  ::close(starting);
  clk::advance(20ms);
  ASSERT_TRUE(waited);
  // Nobody holds either now: both are set aside.
  const std::string running = (folder() / "running.lock").string();
  const std::string starting_name = (folder() / "starting.lock").string();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            starting_name + " was not a plain file of its own: set aside as " + starting_name + ".damaged\n" +
                running + " was not a plain file of its own: set aside as " + running + ".damaged\n");
  EXPECT_EQ(waited->kind, instance::Claim::Kind::Ours);
  EXPECT_EQ(kind_at(folder() / "running.lock"), "file");
  EXPECT_EQ(kind_at(folder() / "starting.lock"), "file");
  EXPECT_EQ(slurp(backup / "running.lock"), "http://127.0.0.1:47470/?key=abc\n");
  instance::abandon();
}

using TwoCopiesTest = InstanceTest;

// A backup tool gave the running copy's lock file a second name: a second
// copy still finds the first running, and nothing is set aside.
TEST_F(TwoCopiesTest, ASecondNameOfTheRunningCopysLockFileKeepsASecondCopyOut) {
  RunningApp first({"--background"});
  ASSERT_TRUE(first.started()) << first.stderr_text();
  const fs::path backup = env_.root() / "backup";
  fs::create_directories(backup);
  fs::create_hard_link(folder() / "running.lock", backup / "running.lock");

  RunningApp second({"--background"});
  EXPECT_EQ(second.wait_exit(10000), 0);
  EXPECT_EQ(second.first_line(), "Tessaron is already running for this data folder.");
  EXPECT_EQ(second.stderr_text(), "");
  EXPECT_EQ(kind_at(folder() / "running.lock"), "file of 2 names");
  EXPECT_EQ(kind_at(folder() / "running.lock.damaged"), "none");
  EXPECT_TRUE(first.call("prefs_get").json().contains("ok"));
}

// Two starts at once, with something to set aside: it is set aside once,
// one copy runs, and the other start finds it running.
TEST_F(TwoCopiesTest, TwoStartsAtOnceBesideAnOddDamagedNameRunOneCopy) {
  for (const char* lock : {"running.lock", "starting.lock"}) {
    for (const SetAsideCase& c : kSetAsideCases) {
      if (!c.at_once) continue;
      SCOPED_TRACE(std::string(lock) + ": " + c.what);
      const fs::path place = plant_case(folder(), lock, c, env_.root() / "outside.txt");
      std::unique_ptr<RunningApp> a, b;
      std::thread ta([&] { a = std::make_unique<RunningApp>(std::vector<std::string>{"--background"}); });
      std::thread tb([&] { b = std::make_unique<RunningApp>(std::vector<std::string>{"--background"}); });
      ta.join();
      tb.join();
      if (b->started()) std::swap(a, b);
      ASSERT_TRUE(a->started()) << a->first_line() << a->stderr_text();
      EXPECT_EQ(b->wait_exit(10000), 0);
      EXPECT_EQ(b->first_line(), "Tessaron is already running for this data folder.");
      // Told once, by the start that set it aside (the one that runs, but
      // for a moment's race at starting.lock).
      EXPECT_EQ(a->stderr_text() + b->stderr_text(), set_aside_line(place, c.aside));
      expect_after(place, c);
      EXPECT_EQ(slurp(folder() / "running.lock"),
                "http://127.0.0.1:" + std::to_string(a->port()) + "/?key=" + a->key() + "\n");
    }
  }
}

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

// Started with its standard descriptors closed (by a launcher that closes
// them), the program must not take one of them for running.lock: whatever it
// writes to stderr would land in the lock file over its launch link, and the
// next start could not reach it. A broken prefs.json gives it something to
// say on stderr.
TEST_F(TwoCopiesTest, ACopyStartedWithoutStandardDescriptorsKeepsItsLinkForTheNextStart) {
  fs::create_directories(folder());
  std::ofstream(folder() / "prefs.json") << "{bad";
  std::string exe = TESSARON_EXE;
  std::string background = "--background";
  char* argv[] = {exe.data(), background.data(), nullptr};
  const pid_t first = ::fork();
  if (first == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ASSERT_GT(first, 0);
  // Its link, once written (the program's own sign that it runs).
  std::string link;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       link.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    link = slurp(folder() / "running.lock");
  }
  const std::string fds = "/proc/" + std::to_string(first) + "/fd/";
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fds + std::to_string(fd), ec), "/dev/null") << "descriptor " << fd;
  }
  EXPECT_TRUE(link.starts_with("http://127.0.0.1:")) << link;

  RunningApp second({"--background"});
  EXPECT_EQ(second.wait_exit(10000), 0);
  EXPECT_EQ(second.first_line(), "Tessaron is already running for this data folder.");
  EXPECT_EQ(second.stderr_text(), "");
  EXPECT_EQ(slurp(folder() / "running.lock"), link);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The running copy's lock file, made unreadable by its own user (mode 000):
// a second start makes it the user's alone again and finds the copy,
// instead of running beside it unguarded. Run as an ordinary user (root
// opens any file).
TEST_F(TwoCopiesTest, ALiveCopysLockFileMadeUnreadableByItsUserStillKeepsASecondCopyOut) {
  constexpr uid_t kNobody = 65534;
  const testing_support::SimEnv reach(testing_support::SimEnv::Reach::AnyUser);
  const fs::path data = reach.home() / "Library/Application Support/Quillhaven";
  fs::create_directories(data);
  for (const auto& entry : fs::recursive_directory_iterator(reach.root())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  ASSERT_EQ(::lchown(reach.root().c_str(), kNobody, kNobody), 0);

  RunningApp first({"--background"}, kNobody);
  ASSERT_TRUE(first.started()) << first.first_line() << first.stderr_text();
  const fs::path running = data / "running.lock";
  const std::string link = slurp(running);
  fs::permissions(running, fs::perms::none);

  RunningApp second({"--background"}, kNobody);
  EXPECT_EQ(second.wait_exit(10000), 0) << second.first_line();
  EXPECT_EQ(second.first_line(), "Tessaron is already running for this data folder.");
  EXPECT_EQ(second.stderr_text(), "");
  EXPECT_EQ(fs::status(running).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(running), link);
  EXPECT_TRUE(first.call("prefs_get").json().contains("ok"));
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
