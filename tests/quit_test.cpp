// Quitting: a quit counts from the moment it is accepted, whichever road it
// takes, and from then on no command runs, whatever is queued or keeps
// coming; the loop ends. The shell in the test's process with the program's
// command table, menu and context; its main thread held busy by the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "displays.h"
#include "invoke.h"
#include "json.h"
#include "lib.h"
#include "platform/base/clock.h"
#include "platform/shell/shell.h"
#include "platform/sim/display_server.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/raw_http.h"
#include "support/sim_env.h"
#include "sys.h"
#include "tray.h"
#include "vdisplay.h"

namespace {

using json::Json;
using platform::shell::App;
using platform::shell::Unreached;
using namespace std::chrono_literals;
namespace clk = platform::clock;
namespace ds = platform::display_server;

const Unreached kRefusedAsQuitting{"the program is quitting", true};

// The shell of `builder` on a port of its own, its loop on a thread; the
// main thread can be held busy.
class ShellLoopTest : public testing_support::SimTest {
 protected:
  void start(platform::shell::Builder builder) {
    platform::shell::Options options;
    options.port = 0;
    options.open_browser = false;
    auto built = platform::shell::build(std::move(builder), lib::context(), options);
    ASSERT_TRUE(built) << built.error();
    app_.emplace(*built);
    loop_ = std::thread([this] { code_ = platform::shell::run(*app_, nullptr); });
  }
  void TearDown() override {
    release_main();
    if (loop_.joinable()) {
      app_->exit(0);
      loop_.join();
    }
  }
  // Holds the main thread until release_main().
  void hold_main() {
    std::promise<void> started;
    app_->run_on_main([&started, held = held_.get_future().share()] {
      started.set_value();
      held.wait();
    });
    started.get_future().wait();
  }
  void release_main() {
    if (!released_) held_.set_value();
    released_ = true;
  }

  std::optional<App> app_;
  std::thread loop_;
  int code_ = -1;
  std::promise<void> held_;
  bool released_ = false;
};

class QuitTest : public ShellLoopTest {
 protected:
  void SetUp() override {
    platform::shell::Builder builder;
    builder.setup = [](App& app) -> std::optional<std::string> {
      if (auto made = tray::init(app); !made) return made.error().fmt();
      return std::nullopt;
    };
    builder.on_command = [](App& app, platform::shell::Invoke& call) { return invoke::dispatch_command(app, call); };
    builder.on_quit = [this] {
      std::lock_guard<std::mutex> g(mu_);
      ++told_;
      cv_.notify_all();
    };
    builder.quit_commands = {"quit_app"};
    start(std::move(builder));
  }

  int told() {
    std::lock_guard<std::mutex> g(mu_);
    return told_;
  }
  // Waits until other processes have been told the program is quitting.
  bool wait_told() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return told_ > 0; });
  }
  // Until `n` jobs wait for the main thread.
  bool wait_waiting(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (app_->waiting() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  testing_support::HttpReply post(const std::string& path, const std::string& body) {
    httplib::Client cli("127.0.0.1", app_->port());
    cli.set_read_timeout(60, 0);
    httplib::Headers h{{"Host", "127.0.0.1:" + std::to_string(app_->port())},
                       {"X-Tessaron-Key", app_->secret()},
                       {"X-Tessaron-Window", "main"}};
    auto res = cli.Post(path, h, body, "application/json");
    if (!res) return {0, "transport error"};
    return {res->status, res->body};
  }
  int end_loop() {
    release_main();
    loop_.join();
    return code_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int told_ = 0;
};

// Every road to quitting, taken while the main thread is busy: the copy
// refuses to be opened again (so a start waits for it to end instead of
// handing over) and has told other processes (running.lock) before the
// quit is answered, and before the main thread gets to it.
struct Road {
  std::string name;
  std::string path;
  std::string body;
  std::string answer;  // the quit's own answer
  size_t jobs;         // what it queues for the main thread (its own call or menu handler)
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class QuitRoadTest : public QuitTest, public testing::WithParamInterface<Road> {};

TEST_P(QuitRoadTest, CountsFromTheMomentItIsAccepted) {
  const Road& road = GetParam();
  const std::string link = app_->launch_url();
  hold_main();
  ASSERT_EQ(platform::shell::reopen_running(link), std::nullopt);
  ASSERT_EQ(app_->waiting(), 1u);  // the reopen

  std::optional<testing_support::HttpReply> answer;
  std::thread asking([&] { answer = post(road.path, road.body); });
  ASSERT_TRUE(wait_told());
  EXPECT_EQ(platform::shell::reopen_running(link), kRefusedAsQuitting);
  EXPECT_EQ(platform::shell::ask_running(link), kRefusedAsQuitting);
  // A second quit while quitting is refused like any command, and tells no
  // one again.
  EXPECT_EQ(post("/ipc/quit_app", "{}").body, R"({"err":"the program is quitting"})");
  EXPECT_EQ(app_->waiting(), 1 + road.jobs);

  EXPECT_EQ(end_loop(), 0);
  asking.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, road.answer);
  EXPECT_EQ(told(), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, QuitRoadTest,
                         testing::Values(Road{"MenuQuit", "/__shell/action", R"({"action":"menu","item":"quit"})", "{}", 1},
                                         Road{"QuitApp", "/ipc/quit_app", "{}", R"({"ok":null})", 1},
                                         Road{"ScreenQuit", "/__shell/action", R"({"action":"quit"})", "{}", 0}),
                         [](const testing::TestParamInfo<Road>& info) { return info.param.name; });

// Calls queued for the main thread when the quit begins do not run, and
// nor does any call after it: each is answered at once that the program is
// quitting. Nothing else is taken on, so the loop ends once what was queued
// has run.
TEST_F(QuitTest, NoCommandRunsOnceTheQuitBegins) {
  hold_main();
  std::vector<std::pair<std::string, std::string>> queued = {
      {"/ipc/list_displays", "{}"},
      {"/ipc/display_disable", R"({"display":3,"revertSecs":0})"},
      {"/ipc/set_mode", R"({"display":2,"mode":0,"revertSecs":0})"},
  };
  std::vector<testing_support::HttpReply> answers(queued.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < queued.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = post(queued[i].first, queued[i].second); });
  }
  ASSERT_TRUE(wait_waiting(queued.size()));

  app_->exit(0);  // as a signal does, from another thread
  EXPECT_EQ(told(), 1);
  // While the main thread is still busy: refused at once, never queued.
  EXPECT_EQ(post("/ipc/prefs_get", "{}").body, R"({"err":"the program is quitting"})");
  app_->run_on_main([] { ADD_FAILURE() << "a job posted after the quit ran"; });
  app_->menu_event("show");
  EXPECT_EQ(app_->waiting(), queued.size());

  EXPECT_EQ(end_loop(), 0);
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(answers[i].body, R"({"err":"the program is quitting"})") << queued[i].first;
  }
  EXPECT_EQ(app_->window("main")->visible, false);
}

// The real program, killed while four pages keep calling a command that
// keeps its main thread busy (a names.json near 1 MiB): it ends, and once a
// page is told it is quitting, none of its calls runs any more.
TEST(QuitProgramTest, AKilledCopyEndsWhilePagesKeepCalling) {
  testing_support::SimEnv env;
  const auto folder = env.home() / "Library/Application Support/Quillhaven";
  std::filesystem::create_directories(folder);
  {
    Json names = Json::object();
    for (int i = 0; i < 13000; ++i) names[std::to_string(i) + "-1-1"] = std::string(60, 'N');
    std::ofstream(folder / "names.json") << names.dump();
  }
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<int> ran_after_refusal{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> pages;
  for (int i = 0; i < 4; ++i) {
    pages.emplace_back([&] {
      bool told = false;
      ++running;
      while (!stop) {
        const auto reply = app.call("list_displays");
        if (reply.body == R"({"err":"the program is quitting"})") {
          told = true;
          ++refused;
        } else if (told && reply.body.starts_with(R"({"ok")")) {
          ++ran_after_refusal;
        }
        if (reply.status == 0 && told) break;  // gone
      }
    });
  }
  while (running < 4) std::this_thread::yield();
  ASSERT_EQ(app.call("list_displays").status, 200);  // they are calling by now
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(15000), 0);
  stop = true;
  for (auto& t : pages) t.join();
  EXPECT_EQ(ran_after_refusal, 0);
}

// ---- every call under way at quit gets an answer ----

// The header of a call of `command` as a page sends it, announcing a body
// of `body_size` bytes.
std::string call_head(int port, const std::string& key, const std::string& command, size_t body_size) {
  return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Tessaron-Key: " + key +
         "\r\nX-Tessaron-Window: main\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body_size) + "\r\n\r\n";
}

const std::pair<int, std::string> kQuittingAnswer{200, R"({"err":"the program is quitting"})"};

// The shell with a handler that keeps the command "hang" unanswered (as a
// task still running on the pool would) and answers every other one.
class QuitAnswersTest : public ShellLoopTest {
 protected:
  void SetUp() override {
    platform::shell::Builder builder;
    builder.on_command = [this](App&, platform::shell::Invoke& call) {
      if (call.command != "hang") {
        call.reply->resolve("null");
        return true;
      }
      std::lock_guard<std::mutex> g(mu_);
      hung_.push_back(std::move(call));
      cv_.notify_all();
      return true;
    };
    start(std::move(builder));
  }
  bool wait_hung(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return hung_.size() >= n; });
  }
  std::string head(const std::string& command, size_t body_size) {
    return call_head(app_->port(), app_->secret(), command, body_size);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::shell::Invoke> hung_;
};

// Calls under way when the program quits: one with the program that never
// answers, two queued for the busy main thread, one whose body is still on
// its way. Each is answered that the program is quitting before its
// connection closes; the connections with no call under way close.
TEST_F(QuitAnswersTest, EveryCallUnderWayIsAnsweredBeforeItsConnectionCloses) {
  testing_support::RawConn hung(app_->port());
  ASSERT_TRUE(hung.send(head("hang", 2) + "{}"));
  ASSERT_TRUE(wait_hung(1));
  hold_main();
  std::vector<std::unique_ptr<testing_support::RawConn>> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(std::make_unique<testing_support::RawConn>(app_->port()));
    ASSERT_TRUE(queued.back()->send(head("ping", 2) + "{}"));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (app_->waiting() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  testing_support::RawConn partial(app_->port());
  ASSERT_TRUE(partial.send(head("ping", 2) + "{"));
  // Opened last, it is the last the stopping server reaches: closed, it
  // tells that the server has stopped reading anything new.
  testing_support::RawConn last(app_->port());

  app_->exit(0);  // as a signal does
  release_main();
  ASSERT_TRUE(last.closed_within(10000));
  ASSERT_TRUE(partial.send("}"));
  EXPECT_EQ(partial.response(), kQuittingAnswer) << "its body on its way";
  for (auto& q : queued) EXPECT_EQ(q->response(), kQuittingAnswer) << "queued";
  // The program's own answer never comes: the shell's grace ends.
  EXPECT_EQ(hung.response(10000), kQuittingAnswer) << "with the program";
  for (auto* c : {&partial, queued[0].get(), queued[1].get(), &hung}) EXPECT_TRUE(c->closed_within(10000));
  loop_.join();
  EXPECT_EQ(code_, 0);
}

// The real program, killed while pages keep calling on kept-alive
// connections and one call's body is still on its way: every call whose
// request was sent before the kill is answered, and so is that call (the
// program is quitting); it ends with status 0.
TEST(QuitProgramTest, EveryCallSentBeforeTheKillIsAnswered) {
  testing_support::SimEnv env;
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started());
  const auto head = [&](const std::string& command, size_t size) {
    return call_head(app.port(), app.key(), command, size);
  };
  std::atomic<bool> killed{false};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> unanswered_before_kill{0};
  constexpr int kPages = 4;
  std::atomic<int> warm{0};  // pages that have had an answer
  std::vector<std::thread> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.emplace_back([&, i] {
      bool counted = false;
      auto conn = std::make_unique<testing_support::RawConn>(app.port());
      while (!done && conn->ok()) {
        if (!conn->send(head(i % 2 ? "list_displays" : "prefs_get", 2) + "{}")) break;
        // Read after the send: false means it was sent before the kill.
        const bool after_kill = killed;
        const auto answer = conn->response(10000);
        if (answer.first == 200) {
          ++answered;
          if (!counted) ++warm;
          counted = true;
          continue;
        }
        if (!after_kill) ++unanswered_before_kill;
        // Closed: a new connection, unless the port is closed by now.
        conn = std::make_unique<testing_support::RawConn>(app.port());
      }
    });
  }
  // Checked with EXPECT from here on: the pages are joined whatever happens.
  testing_support::RawConn partial(app.port());
  EXPECT_TRUE(partial.send(head("list_displays", 2) + "{"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (warm < kPages && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(warm, kPages);
  testing_support::RawConn last(app.port());  // see QuitAnswersTest

  killed = true;
  EXPECT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_TRUE(last.closed_within(10000));
  EXPECT_TRUE(partial.send("}"));
  EXPECT_EQ(partial.response(), kQuittingAnswer);
  EXPECT_EQ(app.wait_exit(15000), 0);
  done = true;
  for (auto& t : pages) t.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(unanswered_before_kill, 0);
}

// ---- the displays at exit ----

class ClosingTest : public testing_support::SimTest {
 protected:
  void SetUp() override { clk::use_virtual(); }
  void TearDown() override { displays::reopen_for_tests(); }
};

std::string refusal(const Result<void>& r) { return r ? "done" : r.error().fmt(); }

// What the exit could not put back, as it names it.
std::vector<std::string> not_back() {
  std::vector<std::string> out;
  for (const auto& item : displays::unrestored()) out.push_back(displays::describe(item));
  return out;
}

std::string listed() { return json::dump(displays::serialize_off_list(displays::disabled())); }

// Closed at exit, the displays refuse every change with the quitting text,
// and what the exit puts back still goes back.
TEST_F(ClosingTest, ClosedDisplaysRefuseChangesAndStillPutBack) {
  ASSERT_TRUE(displays::disable(3, 0));
  ASSERT_TRUE(displays::apply_mode(2, 0, 30));
  displays::close();
  const std::string quitting = "the program is quitting";
  EXPECT_EQ(refusal(displays::apply_mode(2, 1, 0)), quitting);
  EXPECT_EQ(refusal(displays::apply_mode(1, 2, 30)), quitting);
  EXPECT_EQ(refusal(displays::disable(1, 0)), quitting);
  EXPECT_EQ(displays::reset_all().error().fmt(), quitting);
  EXPECT_EQ(vdisplay::enable_flexible_hidpi(2, 1920, 1080, 60).error().fmt(), quitting);
  EXPECT_EQ(sys::current_mode(2), 0);

  ASSERT_TRUE(displays::revert_mode());
  EXPECT_EQ(sys::current_mode(2), 3);
  displays::enable_all();
  EXPECT_EQ(displays::disabled(), std::vector<displays::Off>{});
}

// A switch on another thread (a page's "set_mode" on the pool, the display
// watcher) is under way when the exit begins: the exit waits for it, then
// puts it back; nothing changes the display after the restore.
TEST_F(ClosingTest, TheExitWaitsForASwitchUnderWayAndPutsItBack) {
  sys::PRIVATE_API.get();
  ds::script("CGCompleteDisplayConfiguration", kCGErrorCannotComplete, 1);  // retried 150 ms later
  std::atomic<bool> switched{false}, exited{false};
  clk::spawn([&] {
    EXPECT_TRUE(displays::apply_mode(2, 0, 30));
    switched = true;
  });
  clk::settle();
  ASSERT_FALSE(switched);
  platform::shell::Options options;
  options.port = 0;
  options.open_browser = false;
  auto app = platform::shell::build({}, lib::context(), options);
  ASSERT_TRUE(app) << app.error();
  clk::spawn([&, a = *app]() mutable {
    lib::on_event(a, platform::shell::RunEvent::Exit);
    exited = true;
  });
  clk::settle();
  EXPECT_FALSE(exited);
  clk::advance(150ms);
  EXPECT_TRUE(switched);
  EXPECT_TRUE(exited);
  EXPECT_EQ(sys::current_mode(2), 3);
  {
    std::lock_guard<std::mutex> g(displays::PENDING.mu);
    EXPECT_EQ(displays::PENDING.value.kind, displays::Pending::Kind::Nothing);
  }
  clk::advance(60s);
  EXPECT_EQ(sys::current_mode(2), 3);
}

// A switch still under way when the exit stops waiting for it lands after
// the displays were put back (held up here by the mode lock, as a state
// lock another process holds would hold it up): it switches the display
// back to where the exit would have put it, and answers that the program is
// quitting, never that it was done. The exit waits for that, within its
// time, and has nothing to report.
TEST_F(ClosingTest, ASwitchThatEndsAfterTheExitStoppedWaitingIsNotKept) {
  struct Case {
    const char* what;
    std::function<void()> before;
    int32_t mode;
    uint64_t revert_secs;
    int failures;  // of CGCompleteDisplayConfiguration once the switch goes on
  };
  // Each switch takes the change waiting for Keep first (a display switched
  // off, or an earlier switch of the same display): so the test sees that
  // it has begun.
  const std::vector<Case> cases = {
      {"a switch with a timer", [] { ASSERT_TRUE(displays::disable(3, 30)); }, 0, 30, 0},
      {"a switch without one (the display watcher's)", [] { ASSERT_TRUE(displays::disable(3, 30)); }, 0, 0, 0},
      {"a further switch of the same display", [] { ASSERT_TRUE(displays::apply_mode(2, 0, 30)); }, 1, 30, 0},
      {"a further switch of the same display that fails", [] { ASSERT_TRUE(displays::apply_mode(2, 0, 30)); }, 1,
       30, 4},
  };
  platform::shell::Options options;
  options.port = 0;
  options.open_browser = false;
  auto app = platform::shell::build({}, lib::context(), options);
  ASSERT_TRUE(app) << app.error();
  std::atomic<int> exits{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int exits_before = exits;
    displays::reopen_for_tests();
    c.before();
    ASSERT_EQ(sys::current_mode(2), c.mode == 0 ? 3 : 0);
    if (c.failures > 0) ds::script("CGCompleteDisplayConfiguration", kCGErrorCannotComplete, c.failures);

    std::unique_lock<std::mutex> held(displays::MODE_LOCK);
    std::atomic<bool> done{false};
    std::string answer;
    // Not a thread of the clock's: it waits for the mode lock.
    std::thread change([&] {
      answer = refusal(displays::apply_mode(2, c.mode, c.revert_secs));
      done = true;
    });
    for (bool taken = false; !taken; std::this_thread::yield()) {
      std::lock_guard<std::mutex> g(displays::PENDING.mu);
      taken = displays::PENDING.value.kind == displays::Pending::Kind::Nothing;
    }
    clk::spawn([&, a = *app]() mutable {
      lib::on_event(a, platform::shell::RunEvent::Exit);
      ++exits;
    });
    clk::advance(displays::kCloseWait);  // the exit stops waiting for it
    EXPECT_EQ(exits, exits_before);
    EXPECT_EQ(sys::current_mode(2), c.mode == 0 ? 3 : 0);

    // It lands now, and ends (through the retries of a failing switch).
    const int parked = clk::parked_count();
    held.unlock();
    while (!done) {
      if (clk::parked_count() > parked) {
        clk::advance(50ms);
      } else {
        std::this_thread::yield();
      }
    }
    change.join();
    clk::settle();
    EXPECT_EQ(exits, exits_before + 1);
    EXPECT_EQ(answer, "the program is quitting");
    EXPECT_EQ(sys::current_mode(2), 3);
    EXPECT_EQ(not_back(), std::vector<std::string>{});
    {
      std::lock_guard<std::mutex> g(displays::PENDING.mu);
      EXPECT_EQ(displays::PENDING.value.kind, displays::Pending::Kind::Nothing);
    }
    clk::advance(60s);  // every timer has woken
    EXPECT_EQ(sys::current_mode(2), 3);
    ds::clear_scripts();
  }
}

// A display switched off as the exit stops waiting: the switch-off puts it
// back on itself.
TEST_F(ClosingTest, ASwitchOffThatEndsAfterTheExitStoppedWaitingIsUndone) {
  // The system takes 6 s to tell that display 2 went off.
  static std::atomic<bool> slow{false};
  ds::on_change([](CGDirectDisplayID) {
    if (slow.exchange(false)) clk::sleep_for(6s);
  });
  platform::shell::Options options;
  options.port = 0;
  options.open_browser = false;
  auto app = platform::shell::build({}, lib::context(), options);
  ASSERT_TRUE(app) << app.error();
  slow = true;
  std::string answer;
  clk::spawn([&] { answer = refusal(displays::disable(2, 0)); });
  clk::settle();
  std::atomic<bool> exited{false};
  clk::spawn([&, a = *app]() mutable {
    lib::on_event(a, platform::shell::RunEvent::Exit);
    exited = true;
  });
  clk::advance(displays::kCloseWait);
  EXPECT_FALSE(exited);
  clk::advance(1s);
  EXPECT_TRUE(exited);
  EXPECT_EQ(answer, "the program is quitting");
  EXPECT_EQ(sys::online_displays(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(listed(), "[]");
  EXPECT_EQ(not_back(), std::vector<std::string>{});
}

// A slow Mac (each display change takes 2 s, as when each waits its turn
// for a state lock another process holds) cannot hold up the exit: its
// put-back starts no step after kPutBackTime. A display it had no time for
// is named, and stays off and in off.json for the next start.
TEST_F(ClosingTest, TheExitPutsBackWithinItsTime) {
  std::vector<ds::Display> machine = ds::default_displays();
  for (uint32_t id = 4; id <= 7; ++id) {
    ds::Display d = machine[2];
    d.id = id;
    d.serial = id;
    d.x += 1920.0 * (id - 3);
    machine.push_back(d);
  }
  ds::set_displays(machine);
  for (uint32_t id = 2; id <= 7; ++id) ASSERT_TRUE(displays::disable(id, 0)) << id;
  static std::atomic<bool> slow{false};
  ds::on_change([](CGDirectDisplayID) {
    if (slow) clk::sleep_for(2s);
  });
  slow = true;
  platform::shell::Options options;
  options.port = 0;
  options.open_browser = false;
  auto app = platform::shell::build({}, lib::context(), options);
  ASSERT_TRUE(app) << app.error();
  std::atomic<bool> exited{false};
  clk::spawn([&, a = *app]() mutable {
    lib::on_event(a, platform::shell::RunEvent::Exit);
    exited = true;
  });
  clk::advance(displays::kPutBackTime - 1ms);
  EXPECT_FALSE(exited);
  clk::advance(1ms);
  EXPECT_TRUE(exited);
  EXPECT_EQ(not_back(), std::vector<std::string>{"could not switch display 7 (Orrin F24) back on: the exit ran out of time"});
  EXPECT_EQ(sys::online_displays(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(listed(), R"([{"id":7,"name":"Orrin F24"}])");
  EXPECT_EQ(testing_support::slurp(env_.home() / "Library/Application Support/Quillhaven/off.json"),
            "[\n  {\n    \"id\": 7,\n    \"name\": \"Orrin F24\"\n  }\n]");
}

// A change that never ends cannot hold up the exit: closing waits for it
// at most kCloseWait.
TEST_F(ClosingTest, ClosingGivesUpOnAChangeThatHangs) {
  auto hanging = displays::begin_change();
  ASSERT_TRUE(hanging);
  std::atomic<bool> closed{false};
  clk::spawn([&] {
    displays::close();
    closed = true;
  });
  clk::advance(displays::kCloseWait - 1ms);
  EXPECT_FALSE(closed);
  clk::advance(1ms);
  EXPECT_TRUE(closed);
  EXPECT_EQ(displays::begin_change().error().fmt(), "the program is quitting");
}

}  // namespace
