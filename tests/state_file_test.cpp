// A file of the simulated Mac: seeded, edited under its lock by several
// processes at once, written whole, and read safely whatever lies at its path.
#include "platform/sim/state_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>  // renameat2

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/fd.h"
#include "support/files.h"
#include "support/held_lock.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;
namespace clk = platform::clock;
using Json = nlohmann::ordered_json;
using testing_support::ended;
using testing_support::HeldLock;
using testing_support::parked;
using testing_support::put;
using testing_support::slurp;
using namespace std::chrono_literals;

const Json kSeed = {{"count", 0}};

// A document this test's owner reads: {"count": integer, ...}.
bool counted(const Json& doc) { return doc.contains("count") && doc["count"].is_number_integer(); }

class StateFileTest : public testing_support::SimTest {
 protected:
  // Another process's view of the same file: a StateFile of its own.
  static platform::StateFile file() { return platform::StateFile("probe.json", kSeed, counted); }
  static fs::path path() { return platform::sim_root() / "probe.json"; }
};

// Adds one to "count".
bool add_one(Json& d) {
  d["count"] = d["count"].get<int>() + 1;
  return true;
}

TEST_F(StateFileTest, SeedUntilEditedAndEveryReaderSeesTheEdit) {
  auto mine = file();
  auto theirs = file();
  EXPECT_EQ(*mine.read(), kSeed);
  EXPECT_FALSE(fs::exists(path()));  // reading writes nothing

  ASSERT_TRUE(mine.edit([](Json& d) {
    d["count"] = 1;
    d["name"] = "a";
    return true;
  }));
  EXPECT_EQ(slurp(path()), "{\n  \"count\": 1,\n  \"name\": \"a\"\n}\n");
  EXPECT_EQ(*theirs.read(), (Json{{"count", 1}, {"name", "a"}}));
  EXPECT_TRUE(fs::exists(platform::sim_root() / "probe.lock"));

  // An unchanged file gives the same document; a changed one a new one.
  const auto first = theirs.read();
  EXPECT_EQ(theirs.read(), first);
  ASSERT_TRUE(mine.edit([](Json& d) {
    d["count"] = 2;
    return true;
  }));
  EXPECT_NE(theirs.read(), first);
  EXPECT_EQ((*theirs.read())["count"], 2);

  // An edit that changes nothing writes nothing.
  const auto id = platform::file_id(path());
  ASSERT_TRUE(mine.edit([](Json&) { return false; }));
  EXPECT_EQ(platform::file_id(path()), id);

  // A file taken away: the seed again, for readers and editors alike.
  fs::remove(path());
  EXPECT_EQ(*theirs.read(), kSeed);
  ASSERT_TRUE(mine.edit([](Json& d) {
    d["count"] = d["count"].get<int>() + 5;
    return true;
  }));
  EXPECT_EQ(*theirs.read(), (Json{{"count", 5}}));
}

// Whatever lies at the path, reading neither hangs, nor overflows, nor
// throws: the thing is set aside as probe.json.damaged and the seed is in
// force; the next edit writes a whole file again.
TEST_F(StateFileTest, WhatIsNoDocumentIsSetAsideAndTheSeedIsInForce) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"not JSON", [] { put(path(), "{\"count\": 1,"); }},
      {"empty", [] { put(path(), ""); }},
      {"not an object", [] { put(path(), "[1, 2]"); }},
      {"a value of the wrong type", [] { put(path(), R"({"count": "one"})"); }},
      {"nested a million deep", [] { put(path(), "{\"count\": " + std::string(1'000'000, '[') + "}"); }},
      {"a pipe", [] { ASSERT_EQ(::mkfifo(path().c_str(), 0644), 0); }},
      {"a link", [] {
         put(platform::sim_root() / "elsewhere.json", R"({"count": 7})");
         fs::create_symlink(platform::sim_root() / "elsewhere.json", path());
       }},
      {"a folder", [] { fs::create_directories(path() / "inside"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(path(), ec);
    fs::remove_all(platform::sim_root() / "probe.json.damaged", ec);
    c.plant();
    auto f = file();
    EXPECT_EQ(*f.read(), kSeed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
    EXPECT_TRUE(fs::exists(fs::symlink_status(platform::sim_root() / "probe.json.damaged")));
    ASSERT_TRUE(f.edit([](Json& d) {
      d["count"] = d["count"].get<int>() + 1;
      return true;
    }));
    EXPECT_EQ(slurp(path()), "{\n  \"count\": 1\n}\n");
  }
  // What a link pointed at is not touched.
  EXPECT_EQ(slurp(platform::sim_root() / "elsewhere.json"), R"({"count": 7})");
}

// A write that cannot be made is reported, and the file keeps its last
// whole document; a change that throws writes nothing.
TEST_F(StateFileTest, AFailedWriteIsReportedAndChangesNothing) {
  auto f = file();
  ASSERT_TRUE(f.edit([](Json& d) {
    d["count"] = 1;
    return true;
  }));
  fs::create_directories(platform::sim_root() / "probe.json.tmp" / "busy");  // the temporary file can't be made
  EXPECT_FALSE(f.edit([](Json& d) {
    d["count"] = 2;
    return true;
  }));
  EXPECT_EQ(slurp(path()), "{\n  \"count\": 1\n}\n");
  EXPECT_EQ((*file().read())["count"], 1);
  fs::remove_all(platform::sim_root() / "probe.json.tmp");

  EXPECT_FALSE(f.edit([](Json& d) {
    d["count"] = 3;
    return d.at("missing").get<bool>();
  }));
  EXPECT_EQ(slurp(path()), "{\n  \"count\": 1\n}\n");
}

// Whatever lies at the lock's path that is no lock file is set aside, and
// edits go on: a link (to a file that must stay as it is), a folder, a pipe.
TEST_F(StateFileTest, ALockPathThatIsNoFileIsSetAside) {
  const fs::path lock = platform::sim_root() / "probe.lock";
  const fs::path target = platform::sim_root() / "elsewhere.txt";
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { put(target, "keep"); fs::create_symlink(target, lock); }},
      {"a folder", [&] { fs::create_directories(lock / "inside"); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
  };
  int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(lock, ec);
    c.make();
    EXPECT_TRUE(file().edit([](Json& d) {
      d["count"] = d["count"].get<int>() + 1;
      return true;
    }));
    EXPECT_EQ((*file().read())["count"], ++count);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(platform::sim_root() / "probe.lock.damaged")));
  }
  EXPECT_EQ(slurp(target), "keep");
}

// A lock file this process may only read (another user's, say) is still
// the lock: an edit takes it as it is, without the gate, which needs the
// file open for writing. Run as an ordinary user (root opens any file).
TEST_F(StateFileTest, ALockFileThisProcessMayOnlyReadIsStillTheLock) {
  constexpr uid_t kNobody = 65534;
  const testing_support::SimEnv reach(testing_support::SimEnv::Reach::AnyUser);
  ASSERT_TRUE(file().edit(add_one));
  const fs::path lock = platform::sim_root() / "probe.lock";
  for (const auto& entry : fs::recursive_directory_iterator(reach.root())) {
    if (entry.path() != lock) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
  }
  ASSERT_EQ(::lchown(reach.root().c_str(), kNobody, kNobody), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool edited = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
                        ::access(lock.c_str(), W_OK) != 0 && file().edit(add_one);
    ::_exit(edited ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ((*file().read())["count"], 2);
}

// Out of descriptors, a file or its lock cannot be opened just now: that
// says nothing of them. The edit fails and changes nothing, and neither the
// document (the machine's whole state) nor the lock (which another process
// may hold) is set aside; the reader keeps what it read last.
TEST_F(StateFileTest, OutOfDescriptorsAnEditFailsAndSetsNothingAside) {
  auto f = file();
  ASSERT_TRUE(f.edit([](Json& d) {
    d["count"] = 1;
    return true;
  }));
  // A low limit, so that using it up is quick whatever the limit was.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (const int free : {0, 1}) {  // none: the lock fails; one: the lock is had, the document is not
    SCOPED_TRACE(free);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const int why = errno;
    for (int i = 0; i < free && !taken.empty(); ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    const bool edited = f.edit([](Json& d) {
      d["count"] = 2;
      return true;
    });
    const auto read = f.read();
    for (const int fd : taken) ::close(fd);
    EXPECT_EQ(why, EMFILE);
    EXPECT_FALSE(edited);
    EXPECT_EQ((*read)["count"], 1);
    EXPECT_EQ(slurp(path()), "{\n  \"count\": 1\n}\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(platform::sim_root() / "probe.json.damaged")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(platform::sim_root() / "probe.lock.damaged")));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
}

// A writer killed in the middle of its write leaves the last whole
// document: the child is killed while its temporary file exists, before
// the rename. Its leftover is no obstacle to the next write.
TEST_F(StateFileTest, AWriteCutShortLeavesTheLastWholeDocument) {
  ASSERT_TRUE(file().edit([](Json& d) {
    d["count"] = 1;
    return true;
  }));
  const fs::path tmp = platform::sim_root() / "probe.json.tmp";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A large document, written again and again until the parent kills it.
    auto f = file();
    Json big = Json::array();
    for (int i = 0; i < 200'000; ++i) big.push_back(i);
    for (int n = 2;; ++n) {
      (void)f.edit([&](Json& d) {
        d["count"] = n;
        d["big"] = big;
        return true;
      });
    }
  }
  // Waits until a write is under way (bounded: a child that never writes
  // fails the test rather than hanging it).
  bool caught = false;
  for (long spins = 0; spins < 200'000'000 && !caught; ++spins) caught = fs::exists(tmp);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(caught);

  const Json last = *file().read();
  EXPECT_TRUE(last["count"].is_number_integer());
  if (last["count"] != 1) {
    EXPECT_EQ(last["big"].size(), 200'000u);  // a whole later version
  }
  EXPECT_FALSE(fs::exists(platform::sim_root() / "probe.json.damaged"));

  // A leftover of the killed writer is no obstacle.
  put(tmp, "{\"count\": 99, \"big\": [1, 2,");
  EXPECT_EQ(*file().read(), last);
  ASSERT_TRUE(file().edit([](Json& d) {
    d.erase("big");
    d["count"] = 100;
    return true;
  }));
  EXPECT_EQ(slurp(path()), "{\n  \"count\": 100\n}\n");
  EXPECT_FALSE(fs::exists(tmp));
}

// Processes that edit the same file at once never lose each other's
// changes: each adds to a shared total and counts its own edits.
TEST_F(StateFileTest, ProcessesEditingAtOnceLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kEdits = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto f = file();
      bool ok = true;
      for (int i = 0; i < kEdits; ++i) {
        ok = f.edit([&](Json& d) {
               d["count"] = d["count"].get<int>() + 1;
               const std::string mine = "p" + std::to_string(p);
               d[mine] = d.value(mine, 0) + 1;
               return true;
             }) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json doc = *file().read();
  EXPECT_EQ(doc["count"], kProcesses * kEdits);
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(doc["p" + std::to_string(p)], kEdits) << p;
}

// The threads of this process that wait in the system for a file lock.
int lock_waiters() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) n += slurp(task.path() / "comm") == "state-lock\n";
  return n;
}

// A lock another process holds (a tool, a stopped program) holds up the
// edits of the file kLockWait in all, whoever waits in this process and
// whenever: an edit that waits fails then and changes nothing, and one
// that comes later fails at once, as long as the holder keeps the lock.
// One thread waits for it, not one per edit. Reads wait for nothing
// meanwhile. Once the holder lets go, edits go on; one that waits for a
// holder that lets go is handed the lock at once.
TEST_F(StateFileTest, ALockHeldElsewhereHoldsTheEditsUpForTwoSecondsInAll) {
  clk::use_virtual();
  auto f = file();
  ASSERT_TRUE(f.edit(add_one));
  const int waiters_before = lock_waiters();  // none, or ones of earlier tests on their way out
  std::future<bool> first, second, third;  // ended after the lock is let go, should they still wait
  auto other = std::make_unique<HeldLock>(f.lock_path());
  ASSERT_TRUE(other->held());

  std::atomic<int> ran{0};
  auto edit = [&] {
    return testing_support::on_known_thread([&] {
      return f.edit([&](Json& d) {
        ++ran;
        return add_one(d);
      });
    });
  };
  // A second edit of this process, a second later: it waits for the
  // first's turn, within the same two seconds.
  first = edit();
  ASSERT_TRUE(parked(1));
  clk::advance(1s);
  second = edit();
  ASSERT_TRUE(parked(2));
  clk::advance(platform::StateFile::kLockWait - 1s - 1ms);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  clk::advance(1ms);
  ASSERT_TRUE(ended(first));
  ASSERT_TRUE(ended(second));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());

  // The holder is stuck: the edits that follow fail without waiting.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto later = edit();
    ASSERT_TRUE(ended(later));
    EXPECT_FALSE(later.get());
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(slurp(path()), "{\n  \"count\": 1\n}\n");
  EXPECT_GE(lock_waiters(), 1);
  EXPECT_LE(lock_waiters(), waiters_before + 1);

  // A read answers what was read last.
  auto cached = std::async(std::launch::async, [&] { return f.read(); });
  ASSERT_TRUE(ended(cached));
  EXPECT_EQ((*cached.get())["count"], 1);

  // Let go: edits go on.
  other->release();
  EXPECT_TRUE(f.edit(add_one));
  EXPECT_EQ(slurp(path()), "{\n  \"count\": 2\n}\n");

  // Taken again and let go after a second: the waiting edit goes on.
  other = std::make_unique<HeldLock>(f.lock_path());
  ASSERT_TRUE(other->held());
  third = edit();
  ASSERT_TRUE(parked(1));
  clk::advance(1s);
  other->release();
  ASSERT_TRUE(ended(third));
  EXPECT_TRUE(third.get());
  EXPECT_EQ(slurp(path()), "{\n  \"count\": 3\n}\n");
}

// A process that edits back to back cannot keep another from the lock:
// an edit that waits for it lands after the other's edit whose turn was
// next, or a few more should this process be slow to run when its turn
// comes (a loaded machine). Tried now and then, the lock would be found
// taken nearly every time; waited for in the system alone, the other's
// next edit would ask first hundreds of times in a row.
TEST_F(StateFileTest, AProcessEditingBackToBackCannotStarveAnother) {
  constexpr int kFew = 20;
  constexpr int kGiveUp = 5000;  // the other's edits, should this one's never land
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    auto f = file();
    bool landed = false;
    for (int n = 0; !landed && n < kGiveUp; ++n) {
      (void)f.edit([&](Json& d) {
        landed = d.contains("landed");
        return add_one(d);
      });
      if (n == 0) (void)!::write(started[1], "s", 1);
    }
    ::_exit(0);
  }
  ::close(started[1]);
  char byte;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  ::close(started[0]);
  clk::use_virtual();
  // Taken in turn, and held while both ask for it: the other process
  // waits first (it edits all the time), this one second.
  const fs::path lock = platform::sim_root() / "probe.lock";
  const platform::Fd held(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  struct flock gate{};
  gate.l_type = F_WRLCK;
  gate.l_len = 1;
  ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLKW, &gate), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  gate.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &gate), 0);
  const int before = (*file().read())["count"];
  auto f = file();
  auto mine = testing_support::on_known_thread([&] {
    return f.edit([&](Json& d) {
      d["landed"] = d["count"].get<int>() - before;  // the other's edits meanwhile
      return true;
    });
  });
  ASSERT_TRUE(parked(1));
  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  const bool landed = ended(mine);
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(landed);
  EXPECT_TRUE(mine.get());
  const Json doc = *file().read();
  EXPECT_LE(doc["landed"].get<int>(), kFew) << doc;
}

// A child of fork() made while this process waits for a lock has none of
// its threads: its edit waits for the lock on its own, not for a waiter
// of its parent that is not there, and gets it once the holder lets go
// (the parent's waiter, which the child also has open, lets go of it
// explicitly). Then the parent's edits go on too.
TEST_F(StateFileTest, AChildForkedWhileALockIsWaitedForWaitsOnItsOwn) {
  clk::use_virtual();
  auto f = file();
  ASSERT_TRUE(f.edit([](Json&) { return false; }));  // the lock file made
  auto holder = std::make_unique<HeldLock>(f.lock_path());
  ASSERT_TRUE(holder->held());
  auto gave_up = testing_support::on_known_thread([&] { return f.edit(add_one); });
  ASSERT_TRUE(parked(1));
  clk::advance(platform::StateFile::kLockWait);
  ASSERT_TRUE(ended(gave_up));
  EXPECT_FALSE(gave_up.get());
  ASSERT_GE(lock_waiters(), 1);

  int told[2];
  int released[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(released, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(told[0]);
    ::close(released[1]);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer cannot follow a child that starts a thread after
    // a fork of a process with threads: under it the child edits on its one
    // thread once the lock is let go, which the parent's wait, turn or
    // waiter copied into it must not hold up.
    (void)!::write(told[1], lock_waiters() == 0 ? "w" : "n", 1);
    char go = 0;
    (void)!::read(released[0], &go, 1);
    (void)!::write(told[1], f.edit(add_one) ? "y" : "n", 1);
#else
    auto edited = testing_support::on_known_thread([&] { return f.edit(add_one); });
    (void)!::write(told[1], parked(1) ? "w" : "n", 1);  // waiting
    (void)!::write(told[1], edited.get() ? "y" : "n", 1);
#endif
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(released[0]);
  auto next = [&] {
    pollfd p{told[0], POLLIN, 0};
    char byte = '-';
    if (::poll(&p, 1, 30'000) == 1 && ::read(told[0], &byte, 1) != 1) byte = '-';
    return byte;
  };
  const char waiting = next();
  holder->release();
  (void)!::write(released[1], "r", 1);
  ::close(released[1]);
  const char edited = waiting == 'w' ? next() : '-';
  ::kill(child, SIGKILL);  // ended already, unless it hangs
  ::waitpid(child, nullptr, 0);
  ::close(told[0]);
  EXPECT_EQ(waiting, 'w');
  EXPECT_EQ(edited, 'y');
  EXPECT_EQ((*f.read())["count"], 1);
  EXPECT_TRUE(f.edit(add_one));
  EXPECT_EQ((*f.read())["count"], 2);
}

// A damaged document is set aside under the lock. A read waits for it no
// more than for anything else: while the lock is taken (by another process,
// or an edit of this one under way) it answers the seed at once and leaves
// the file; the first read once the lock is free sets it aside.
TEST_F(StateFileTest, AReadOfADamagedFileWaitsForNoLock) {
  clk::use_virtual();
  const fs::path aside = platform::sim_root() / "probe.json.damaged";
  auto f = file();
  const struct {
    const char* holder;
    std::function<std::function<void()>()> hold;  // takes the lock; gives what lets it go
  } cases[] = {
      {"another process",
       [&] {
         auto other = std::make_shared<HeldLock>(f.lock_path());
         EXPECT_TRUE(other->held());
         return [other] { other->release(); };
       }},
      {"an edit of this process",
       [&] {
         auto go_on = std::make_shared<std::promise<void>>();
         auto inside = std::make_shared<std::promise<void>>();
         auto edit = std::make_shared<std::future<bool>>(std::async(std::launch::async, [&f, go_on, inside] {
           return f.edit([&](Json&) {
             inside->set_value();
             go_on->get_future().wait();
             return false;
           });
         }));
         inside->get_future().wait();
         return [go_on, edit] {
           go_on->set_value();
           edit->get();
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    std::error_code ec;
    fs::remove(aside, ec);
    const auto let_go = c.hold();
    put(path(), "{\"count\": 1,");
    auto read = std::async(std::launch::async, [&] { return f.read(); });
    const bool answered = ended(read);
    EXPECT_TRUE(answered);
    EXPECT_FALSE(fs::exists(aside));
    let_go();
    if (answered) {
      EXPECT_EQ(*read.get(), kSeed);
    }
    EXPECT_EQ(*f.read(), kSeed);
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(path()));
  }
}

// A section of machine.json that is missing is stored by the read that
// finds it, but that read waits for no lock: while another process holds
// it, the default is answered and stored by a later read.
TEST_F(StateFileTest, AMissingMachineSectionIsAnsweredWhileTheLockIsHeld) {
  clk::use_virtual();
  const fs::path machine = platform::sim_root() / "machine.json";
  ASSERT_TRUE(platform::set_machine_section("other", 1));
  HeldLock other(platform::sim_root() / "machine.lock");
  ASSERT_TRUE(other.held());
  auto read = std::async(std::launch::async, [] { return platform::machine_section("probe", {{"on", true}}); });
  const bool answered = ended(read);
  other.release();
  ASSERT_TRUE(answered);
  EXPECT_EQ(read.get(), (Json{{"on", true}}));
  EXPECT_EQ(slurp(machine), "{\n  \"other\": 1\n}\n");
  EXPECT_EQ(platform::machine_section("probe", {{"on", false}}), (Json{{"on", false}}));
  EXPECT_EQ(slurp(machine), "{\n  \"other\": 1,\n  \"probe\": {\n    \"on\": false\n  }\n}\n");
}

// Two processes edit at once, round after round, each round with a link, a
// folder or a pipe planted at the lock's path: before they start, or by a
// holder of the lock while they wait for it. The thing is set aside once,
// the process that comes second takes the lock the first made, one that
// waited on a lock file since moved away takes the one at the path, and the
// lock has one holder at a time: no edit is refused, none overlaps another,
// no change is lost.
TEST_F(StateFileTest, TwoProcessesFacingABadLockPathStillTakeTurns) {
  constexpr int kRounds = 120;
  const fs::path lock = platform::sim_root() / "probe.lock";
  const fs::path inside = platform::sim_root() / "inside";  // there while an edit runs
  const fs::path target = platform::sim_root() / "elsewhere.txt";
  put(target, "keep");
  // Made beside the lock, then swapped with it in one step: a process
  // that opens the lock's path meanwhile finds one or the other.
  const fs::path made = platform::sim_root() / "planted";
  const std::function<void()> make[] = {
      [&] { fs::create_symlink(target, made); },
      [&] { fs::create_directories(made / "inside"); },
      [&] { ASSERT_EQ(::mkfifo(made.c_str(), 0644), 0); },
  };
  struct Tally {
    int refused = 0;
    int overlapped = 0;
  };
  struct Child {
    pid_t pid = -1;
    int go = -1;    // a byte a round; closed: the end
    int done = -1;  // a byte a round, then the tally
  };
  std::vector<Child> children;
  for (int p = 0; p < 2; ++p) {
    int go[2], done[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[0]);
      for (const Child& c : children) {
        ::close(c.go);
        ::close(c.done);
      }
      auto f = file();
      Tally tally;
      for (char byte; ::read(go[0], &byte, 1) == 1;) {
        const bool ok = f.edit([&](Json& d) {
          const platform::Fd mine(::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
          if (mine.get() < 0) ++tally.overlapped;
          std::this_thread::yield();  // a wider window for another holder to show
          add_one(d);
          if (mine.get() >= 0) ::unlink(inside.c_str());
          return true;
        });
        if (!ok) ++tally.refused;
        (void)!::write(done[1], "r", 1);
      }
      (void)!::write(done[1], &tally, sizeof tally);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    children.push_back({pid, go[1], done[0]});
  }
  for (int round = 0; round < kRounds; ++round) {
    const bool while_held = round % 2 == 1;  // else before the edits start
    // The edits of the round before took the lock at the path.
    if (round > 0) {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << round;
    }
    const platform::Fd held(::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0) << round;
    auto go = [&] {
      for (const Child& c : children) ASSERT_EQ(::write(c.go, "g", 1), 1);
    };
    if (while_held) go();
    make[round / 2 % 3]();
    ASSERT_EQ(::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, lock.c_str(), RENAME_EXCHANGE), 0) << round;
    fs::remove(made);  // the lock file that was there
    ::flock(held.get(), LOCK_UN);
    if (!while_held) go();
    for (const Child& c : children) {
      char byte;
      ASSERT_EQ(::read(c.done, &byte, 1), 1) << round;
    }
  }
  Tally total;
  for (Child& c : children) {
    ::close(c.go);
    Tally tally;
    EXPECT_EQ(::read(c.done, &tally, sizeof tally), static_cast<ssize_t>(sizeof tally));
    ::close(c.done);
    total.refused += tally.refused;
    total.overlapped += tally.overlapped;
    int status = 0;
    EXPECT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  }
  EXPECT_EQ(total.refused, 0);
  EXPECT_EQ(total.overlapped, 0);
  EXPECT_EQ((*file().read())["count"], 2 * kRounds);
  EXPECT_EQ(slurp(target), "keep");
}

}  // namespace
