// A file of the simulated Mac: seeded, edited under its lock by several
// processes at once, written whole, and read safely whatever lies at its path.
#include "platform/sim/state_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::put;
using testing_support::slurp;

const Json kSeed = {{"count", 0}};

// A document this test's owner reads: {"count": integer, ...}.
bool counted(const Json& doc) { return doc.contains("count") && doc["count"].is_number_integer(); }

class StateFileTest : public testing_support::SimTest {
 protected:
  // Another process's view of the same file: a StateFile of its own.
  static platform::StateFile file() { return platform::StateFile("probe.json", kSeed, counted); }
  static fs::path path() { return platform::sim_root() / "probe.json"; }
};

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

}  // namespace
