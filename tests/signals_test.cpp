// A plain kill takes the exit path of "quit": the running program, killed
// with SIGTERM, SIGINT or SIGHUP (its terminal closed) while it has a
// display off, a display dimmed, a virtual display and a keep-awake
// assertion, leaves the machine as it was; also when two quit signals come
// together.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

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
#include "platform/base/clock.h"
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

// Puts things on the machine that the exit must take back.
void change_the_machine(testing_support::RunningApp& app) {
  ASSERT_EQ(app.call("display_disable", Json{{"display", 3}, {"revertSecs", 0}}).body, R"({"ok":null})");
  ASSERT_EQ(app.call("awake_set", Json{{"state", {{"on", true}}}}).json()["ok"]["on"], true);
  ASSERT_EQ(platform::machine_section("power", nullptr)["assertions"].size(), 1u);
}

TEST_F(SignalsTest, KillEndsTheProgramLikeQuit) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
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

    // Every periodic thread says what it is; the main thread is called as
    // the program (as a sanitizer's own thread may be too).
    const auto names = thread_names(app.pid());
    for (const char* name : {"signals", "auto-bright", "display-watch", "fan-watch", "sampler"}) {
      EXPECT_EQ(names.count(name), 1u) << name;
    }
    const std::string task = "/proc/" + std::to_string(app.pid()) + "/task/" + std::to_string(app.pid());
    EXPECT_EQ(slurp(task + "/comm"), "tessaron\n");

    ASSERT_EQ(::kill(app.pid(), sig), 0);
    EXPECT_EQ(app.wait_exit(10000), 0);
    // The display is on again and nothing is left to restore at the next
    // start; the assertion was released by the program, not by its death.
    EXPECT_EQ(slurp(off_json()), "[]");
    EXPECT_EQ(platform::machine_section("power", nullptr)["assertions"], Json::array());
    EXPECT_EQ(app.stderr_text(), "");
  }
}

// A page polls all the time; its calls are refused once the program is
// quitting. The program still ends, soon.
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

namespace {

// A Ctrl-C and a service manager's SIGTERM together, in either order, or
// one Ctrl-C or closed terminal delivered twice (to the group and passed on
// by a shell or `timeout`): the second must not cut the exit short.
TEST_F(SignalsTest, TwoQuitSignalsTogetherLeaveTheExitToFinish) {
  for (auto [first, second] : {std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}, std::pair{SIGHUP, SIGINT},
                               std::pair{SIGINT, SIGINT}, std::pair{SIGHUP, SIGHUP}, std::pair{SIGTERM, SIGTERM}}) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    testing_support::RunningApp app;
    ASSERT_TRUE(app.started());
    change_the_machine(app);
    ASSERT_EQ(::kill(app.pid(), first), 0);
    ASSERT_EQ(::kill(app.pid(), second), 0);
    EXPECT_EQ(app.wait_exit(10000), 0);
    EXPECT_EQ(slurp(off_json()), "[]");
    EXPECT_EQ(platform::machine_section("power", nullptr)["assertions"], Json::array());
  }
}

// A signal mask line of /proc/PID/status ("SigIgn", "SigBlk") as a set of
// signal numbers; `task` picks a thread (the process's id: the main thread,
// the event loop's).
std::set<int> signal_mask(pid_t pid, const std::string& line, const std::string& task = "") {
  std::ifstream in("/proc/" + std::to_string(pid) + (task.empty() ? "" : "/task/" + task) + "/status");
  std::set<int> out;
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with(line + ":")) continue;
    const unsigned long long bits = std::stoull(l.substr(line.size() + 1), nullptr, 16);
    for (int sig = 1; sig <= 64; ++sig) {
      if (bits >> (sig - 1) & 1) out.insert(sig);
    }
  }
  return out;
}

// The signals the event loop's thread blocks, once it is idle: while it
// starts a thread it blocks every signal for a moment.
std::set<int> blocked_by_main(testing_support::RunningApp& app, const std::set<int>& expected) {
  EXPECT_EQ(app.call("prefs_get").status, 200);  // setup, which starts the threads, is over
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::set<int> now;
  do {
    now = signal_mask(app.pid(), "SigBlk", std::to_string(app.pid()));
  } while (now != expected && std::chrono::steady_clock::now() < deadline);
  return now;
}

// SIGPIPE is ignored, SIGQUIT keeps its default; SIGHUP and SIGINT are quit
// signals unless the program was started with them ignored (nohup, a
// script's background job): then they stay ignored and the program runs on.
TEST_F(SignalsTest, SignalsIgnoredAtStartStayIgnoredAndSigpipeIsIgnored) {
  const std::set<int> quit_signals{SIGHUP, SIGINT, SIGTERM};
  {
    testing_support::RunningApp app;
    ASSERT_TRUE(app.started());
    EXPECT_EQ(signal_mask(app.pid(), "SigIgn"), std::set<int>{SIGPIPE});
    EXPECT_EQ(blocked_by_main(app, quit_signals), quit_signals);
  }
  for (const int ignored : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(ignored);
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(ignored, &ignore, &old), 0);  // inherited by the program, as nohup does
    testing_support::RunningApp app;
    ASSERT_EQ(::sigaction(ignored, &old, nullptr), 0);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(signal_mask(app.pid(), "SigIgn"), (std::set<int>{ignored, SIGPIPE}));
    std::set<int> others = quit_signals;
    others.erase(ignored);
    EXPECT_EQ(blocked_by_main(app, others), others);
    // Ignored signals are dropped as they are sent: the program still answers.
    ASSERT_EQ(::kill(app.pid(), ignored), 0);
    ASSERT_EQ(::kill(app.pid(), SIGPIPE), 0);
    EXPECT_EQ(app.call("prefs_get").status, 200);
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait_exit(10000), 0);
  }
}

// In a child process of the test: the quit signals blocked as in the
// program, the thread started, and `quits` counting the thread's asks.
struct Asks {
  std::mutex mu;
  std::condition_variable cv;
  int quits = 0;
  void wait_for(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return quits >= n; });
  }
};

Asks& start_thread_in_child() {
  static Asks* asks = new Asks;
  if (auto err = signals::quit_on_signals([] {
        std::lock_guard<std::mutex> g(asks->mu);
        ++asks->quits;
        asks->cv.notify_all();
      })) {
    std::fprintf(stderr, "%s\n", err->c_str());
    std::_Exit(3);
  }
  return *asks;
}

// Two signals of different kinds pending before the thread starts (held
// back during start-up): the thread takes both and the process lives on. A
// signal already taken that comes again within the repeat window (one key
// press or hang-up delivered twice) changes nothing; after it, it ends the
// process by that signal, except a hang-up, which never does.
TEST(QuitOnSignalsDeathTest, AnotherKindIsTakenTheSameAgainEndsOnlyAfterTheWindow) {
  struct Case {
    int first, other, again;
    bool ends_after_window;
  };
  for (const Case c : {Case{SIGINT, SIGTERM, SIGTERM, true}, Case{SIGTERM, SIGINT, SIGINT, true},
                       Case{SIGTERM, SIGHUP, SIGTERM, true}, Case{SIGHUP, SIGTERM, SIGHUP, false}}) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.other) + " " + std::to_string(c.again));
    // Again at once, then again after the window.
    auto again_twice = [&c] {
      platform::clock::use_virtual();
      signals::block_quit_signals();
      ::kill(::getpid(), c.first);
      ::kill(::getpid(), c.other);
      Asks& asks = start_thread_in_child();
      asks.wait_for(2);  // both taken: each kind asks once
      platform::clock::advance(signals::kRepeatWindow - std::chrono::milliseconds(1));
      ::kill(::getpid(), c.again);
      asks.wait_for(3);  // within the window: asked again, nothing more
      std::fputs("lived on\n", stderr);
      platform::clock::advance(std::chrono::milliseconds(1));
      ::kill(::getpid(), c.again);
      asks.wait_for(4);  // a hang-up asks again; any other ends the process
      std::_Exit(0);
    };
    if (c.ends_after_window) {
      EXPECT_EXIT(again_twice(), testing::KilledBySignal(c.again), "lived on");
    } else {
      EXPECT_EXIT(again_twice(), testing::ExitedWithCode(0), "lived on");
    }
    // Both taken, nothing more: the process ends when it will.
    EXPECT_EXIT(
        {
          signals::block_quit_signals();
          ::kill(::getpid(), c.first);
          ::kill(::getpid(), c.other);
          start_thread_in_child().wait_for(2);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
