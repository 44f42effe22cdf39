// Thread names: the calling thread is named and long names are cut at
// fifteen bytes; the running program is called by its name, its threads by
// theirs.
#include "platform/base/thread_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper.h"
#include "helper_client.h"
#include "platform/base/subprocess.h"
#include "platform/mac/executable_testing.h"
#include "platform/sim/launchctl.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

TEST(ThreadNameTest, NamesTheCallingThreadAndCutsLongNamesAtFifteenBytes) {
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {"sampler", "sampler"},
      {"exactly-15-char", "exactly-15-char"},
      // The system refuses a longer name outright; cut, it is still set.
      {"automatic-brightness", "automatic-brigh"},
  };
  for (const auto& c : cases) {
    std::string seen;
    std::thread([&] {
      platform::name_this_thread(c.given);
      seen = platform::this_thread_name();
    }).join();
    EXPECT_EQ(seen, c.kept) << c.given;
  }
  // Only the calling thread is named.
  platform::name_this_thread("test-main");
  std::thread([] { platform::name_this_thread("other"); }).join();
  EXPECT_EQ(platform::this_thread_name(), "test-main");
}

// The main thread's name is the process's: ps, pgrep and the system page's
// process list call the program by it, so it is the program's own; each
// other thread keeps its name.
TEST(ThreadNameTest, TheRunningProgramIsCalledByItsName) {
  testing_support::SimEnv env;
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  // Answered on the main thread after the start-up, which starts the rest.
  ASSERT_EQ(app.call("prefs_get").status, 200);
  const std::string proc = "/proc/" + std::to_string(app.pid());
  auto name_in = [](const std::filesystem::path& comm) {
    std::string name = testing_support::slurp(comm);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  };
  EXPECT_EQ(name_in(proc + "/comm"), "tessaron");

  const auto found = platform::subprocess::run({"/usr/bin/pgrep", "-x", "tessaron"});
  ASSERT_TRUE(found.has_value());
  std::istringstream pids(found->out);
  bool listed = false;
  for (std::string pid; pids >> pid;) listed = listed || pid == std::to_string(app.pid());
  EXPECT_TRUE(listed) << found->out;

  // The main thread carries the program's name, the others their own.
  EXPECT_EQ(name_in(proc + "/task/" + std::to_string(app.pid()) + "/comm"), "tessaron");
  std::map<std::string, int> threads;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) ++threads[name_in(task.path() / "comm")];
  for (const char* name : {"http", "signals", "auto-bright", "display-watch", "sampler"}) {
    EXPECT_EQ(threads[name], 1) << name;
  }
}

// The fan helper's daemon is called by the name of its installed
// executable, as the system cuts it (fifteen bytes), not by a thread's; its
// other threads keep their names.
class DaemonNameTest : public testing_support::SimTest {
 protected:
  void SetUp() override { platform::executable::set_path_for_test(TESSARON_EXE); }
  void TearDown() override {
    platform::launchctl::bootout(helper::kLabel);  // never leave a daemon behind
    platform::executable::set_path_for_test(std::nullopt);
  }
};

TEST_F(DaemonNameTest, TheFanHelperDaemonIsCalledByItsExecutablesName) {
  ASSERT_TRUE(helper::install());
  const auto pid = platform::launchctl::pid(helper::kLabel);
  ASSERT_TRUE(pid);
  auto name_in = [](const std::filesystem::path& comm) {
    std::string name = testing_support::slurp(comm);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  };
  const std::string name = std::filesystem::path(helper::kHelperPath).filename().string().substr(0, 15);
  EXPECT_EQ(name, "app.quillhaven.");
  const std::string proc = "/proc/" + std::to_string(*pid);
  EXPECT_EQ(name_in(proc + "/comm"), name);
  EXPECT_EQ(name_in(proc + "/task/" + std::to_string(*pid) + "/comm"), name);

  const auto found = platform::subprocess::run({"/usr/bin/pgrep", "-x", name});
  ASSERT_TRUE(found.has_value());
  std::istringstream pids(found->out);
  std::vector<std::string> listed;
  for (std::string p; pids >> p;) listed.push_back(p);
  EXPECT_NE(std::find(listed.begin(), listed.end(), std::to_string(*pid)), listed.end()) << found->out;

  std::map<std::string, int> threads;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) ++threads[name_in(task.path() / "comm")];
  EXPECT_EQ(threads["helper-accept"], 1);
}

}  // namespace
