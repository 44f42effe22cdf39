// A plain kill takes the exit path of "quit": the running program, killed
// with SIGTERM or SIGINT while it has a display off, a display dimmed, a
// virtual display and a keep-awake assertion, leaves the machine as it was.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "platform/sim/sim.h"
#include "signals.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

using json::Json;
using testing_support::slurp;

class SignalsTest : public testing_support::SimTest {
 protected:
  std::filesystem::path off_json() const { return env_.home() / "Library/Application Support/Quillhaven/off.json"; }
};

// The names of the process's threads.
std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

TEST_F(SignalsTest, KillEndsTheProgramLikeQuit) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testing_support::RunningApp app;
    ASSERT_TRUE(app.started());
    ASSERT_EQ(app.call("display_disable", Json{{"display", 3}, {"revertSecs", 0}}).body, R"({"ok":null})");
    ASSERT_EQ(app.call("dim", Json{{"display", 1}, {"factor", 0.5}}).body, R"({"ok":null})");
    ASSERT_EQ(app.call("flexible_hidpi_on", Json{{"display", 2}, {"width", 1920}, {"height", 1080}, {"hz", 60}})
                  .json()["ok"]
                  .contains("id"),
              true);
    ASSERT_EQ(app.call("awake_set", Json{{"state", {{"on", true}}}}).json()["ok"]["on"], true);
    ASSERT_NE(slurp(off_json()), "[]");
    ASSERT_EQ(platform::machine_section("power", nullptr)["assertions"].size(), 1u);

    // Every periodic thread says what it is.
    const auto names = thread_names(app.pid());
    for (const char* name : {"main", "signals", "auto-bright", "display-watch", "fan-watch", "sampler"}) {
      EXPECT_EQ(names.count(name), 1u) << name;
    }

    ASSERT_EQ(::kill(app.pid(), sig), 0);
    EXPECT_EQ(app.wait_exit(10000), 0);
    // The display is on again and nothing is left to restore at the next
    // start; the assertion was released by the program, not by its death.
    EXPECT_EQ(slurp(off_json()), "[]");
    EXPECT_EQ(platform::machine_section("power", nullptr)["assertions"], Json::array());
    EXPECT_EQ(app.stderr_text(), "");
  }
}

// A page polls all the time; a call that reaches the server after the
// event loop ended is never answered. The program still ends, soon.
TEST_F(SignalsTest, KillWhileAPageKeepsCallingStillEnds) {
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  ASSERT_EQ(app.call("display_disable", Json{{"display", 3}, {"revertSecs", 0}}).body, R"({"ok":null})");
  std::atomic<bool> stop{false};
  std::vector<std::thread> pages;
  for (int i = 0; i < 4; ++i) {
    pages.emplace_back([&] {
      while (!stop) (void)app.call("displays_off");
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them get going
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(15000), 0);
  stop = true;
  for (auto& t : pages) t.join();
  EXPECT_EQ(slurp(off_json()), "[]");
}

TEST(QuitOnSignals, EachSignalAsksOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int quits = 0;
  ASSERT_EQ(signals::quit_on_signals([&] {
              std::lock_guard<std::mutex> g(mu);
              ++quits;
              cv.notify_all();
            }),
            std::nullopt);
  for (int sig : {SIGTERM, SIGINT}) {
    const int before = quits;
    ASSERT_EQ(::raise(sig), 0);  // the process lives on: the handler only asks
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return quits == before + 1; })) << sig;
  }
}

// With the signals blocked, as in the program: a kill is pending from the
// moment kill() returns, seen by any thread that asks, until the quit it
// asks for is under way, and heard ever after.
TEST(QuitOnSignals, AKillCountsFromTheMomentItIsSentUntilTheQuitIsUnderWay) {
  signals::block_quit_signals();
  EXPECT_FALSE(signals::quit_pending());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(signals::quit_pending());
  bool seen_by_another_thread = false;
  std::thread([&] { seen_by_another_thread = signals::quit_pending(); }).join();
  EXPECT_TRUE(seen_by_another_thread);

  std::promise<bool> pending_when_asked;
  ASSERT_EQ(signals::quit_on_signals([&] { pending_when_asked.set_value(signals::quit_pending()); }), std::nullopt);
  EXPECT_TRUE(pending_when_asked.get_future().get());
  EXPECT_TRUE(signals::quit_pending());
}

}  // namespace
