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

class QuitTest : public testing_support::SimTest {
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

  std::optional<App> app_;
  std::thread loop_;
  int code_ = -1;
  std::promise<void> held_;
  bool released_ = false;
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
class QuitAnswersTest : public testing_support::SimTest {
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
  bool wait_hung(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return hung_.size() >= n; });
  }
  std::string head(const std::string& command, size_t body_size) {
    return call_head(app_->port(), app_->secret(), command, body_size);
  }

  std::optional<App> app_;
  std::thread loop_;
  int code_ = -1;
  std::promise<void> held_;
  bool released_ = false;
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
