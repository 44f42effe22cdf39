// The application's side of the fan helper against a stand-in daemon:
// requests, status, modes, the watcher, administrator scripts and the
// commands that use them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "commands.h"
#include "helper.h"
#include "helper_client.h"
#include "invoke.h"
#include "platform/base/clock.h"
#include "platform/base/fd.h"
#include "platform/mac/executable.h"
#include "platform/mac/executable_testing.h"
#include "platform/sim/osascript.h"
#include "platform/sim/sim.h"
#include "prefs.h"
#include "support/helper_support.h"
#include "support/sim_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeDaemon;

// A fresh simulated Mac with the default preferences: the preferences are
// cached for the whole process, and a test before may have left its own.
class FanTest : public testing_support::SimTest {
 protected:
  void SetUp() override { ASSERT_TRUE(prefs::set(prefs::Prefs{})); }
};

class HelperClientTest : public FanTest {};

std::string text_of(const Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error().fmt(); }

TEST_F(HelperClientTest, RequestRepliesAndErrors) {
  EXPECT_EQ(text_of(helper::request("ping")), "err:помощник не запущен");
  const struct {
    const char* reply;
    const char* result;
  } cases[] = {
      {"ok 0.9.4\n", "ok:0.9.4"},
      {"ok\n", "ok:"},
      {"  ok   spaced out \r\n", "ok:spaced out"},
      {"ok 1\nok 2\n", "ok:1"},
      {"okay\n", "ok:ay"},
      {"err команда не распознана\n", "err:команда не распознана"},
      {"err\n", "err:нет ответа"},
      {"oops\n", "err:нет ответа"},
      {"o\n", "err:нет ответа"},
      {"", "err:нет ответа"},
      {"ok \xFF\n", "err:stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon([&](const std::string&) { return std::string(c.reply); });
    EXPECT_EQ(text_of(helper::request("ping")), c.result) << c.reply;
    EXPECT_EQ(daemon.lines(), std::vector<std::string>{"ping"});
  }
  // A socket file nobody listens on.
  std::ofstream(testing_support::helper_socket()) << "";
  EXPECT_EQ(text_of(helper::request("ping")), "err:помощник не запущен");
}

// A simulated Mac whose folder lies too deep for a socket address: no
// socket is bound or asked for at the path cut short (another socket, or
// another daemon's), the program says why instead of "not running", and
// the test's stand-in daemon fails at once instead of a test waiting for
// requests that never come.
TEST_F(HelperClientTest, ASocketPathTooLongIsSaidAndNeverCutShort) {
  ::setenv("TMPDIR", testing_support::folder_too_deep_for_the_socket().c_str(), 1);  // given back by env_
  const std::string path = testing_support::helper_socket();
  ASSERT_GE(path.size(), sizeof(sockaddr_un::sun_path));
  const std::string cut_short = path.substr(0, sizeof(sockaddr_un::sun_path) - 1);
  const std::string too_long = "the socket path " + path + " is " + std::to_string(path.size()) +
                               " bytes long, more than a socket address holds (107)";
  try {
    FakeDaemon d([](const std::string&) { return std::string("ok\n"); });
    ADD_FAILURE() << "the fake daemon listens";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "fake daemon: " + too_long + ": File name too long");
  }
  EXPECT_FALSE(std::filesystem::exists(cut_short));
  try {
    testing_support::connect_helper();
    ADD_FAILURE() << "connected";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), too_long + ": File name too long");
  }
  EXPECT_EQ(text_of(helper::request("ping")),
            "err:the helper's socket path in the simulated Mac is too long (at most 107 bytes): set TMPDIR to a "
            "shorter folder");
}

TEST_F(HelperClientTest, StatusReadsTheDaemonsRecord) {
  const struct {
    const char* reply;
    bool running;
    bool outdated;
    const char* mode;
  } cases[] = {
      {"ok {}\n", true, true, ""},
      {"ok {\"version\":\"0.9.4\",\"mode\":\"auto\"}\n", true, false, "auto"},
      {"ok {\"version\":\"0.9.3\",\"mode\":\"manual 40\",\"future\":true}\n", true, true, "manual 40"},
      {"ok not json\n", false, false, nullptr},
      {"ok {\"mode\":\"a\",\"mode\":\"b\"}\n", false, false, nullptr},
      {"err нет\n", false, false, nullptr},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon([&](const std::string&) { return std::string(c.reply); });
    helper::Status s = helper::status();
    EXPECT_FALSE(s.installed);
    EXPECT_EQ(s.running, c.running) << c.reply;
    EXPECT_EQ(s.outdated, c.outdated) << c.reply;
    EXPECT_EQ(s.state.has_value(), c.mode != nullptr) << c.reply;
    if (c.mode) {
      EXPECT_EQ(s.state->mode, c.mode);
    }
  }
  std::ofstream(platform::system_path(helper::kPlistPath)) << "";
  helper::Status gone = helper::status();
  EXPECT_TRUE(gone.installed);
  EXPECT_FALSE(gone.running);
  EXPECT_EQ(json::dump(helper::status_json(gone)),
            "{\"installed\":true,\"running\":false,\"outdated\":false,\"state\":null}");
}

TEST_F(HelperClientTest, SetModeSendsTheLineAndPassesRefusalsOn) {
  FakeDaemon daemon([](const std::string& line) {
    return std::string(line == "mode curve cool" ? "ok\n" : "err команда не распознана\n");
  });
  EXPECT_TRUE(helper::set_mode("curve cool"));
  auto refused = helper::set_mode("curve turbo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "команда не распознана");
  EXPECT_EQ(daemon.lines(), (std::vector<std::string>{"mode curve cool", "mode curve turbo"}));
}

// How a stand-in daemon goes on with a mode line.
enum class ModeReply {
  Ok,               // takes it, answers "ok"
  Refused,          // does not take it, answers "err нет датчика"
  TakenNoReply,     // takes it, closes without an answer (a reply lost)
  NotTakenNoReply,  // closes without taking it (a restart, a dropped line)
};

// A stand-in daemon that keeps a mode: "status" reports it, "mode X" sets
// it as `replies` say for the next mode lines in turn, then as `refuse`
// (Refused) and `silent` (TakenNoReply) say.
struct ModeDaemon {
  explicit ModeDaemon(FakeDaemon::Turns turns = FakeDaemon::Turns::InTurn) : daemon(answer(), turns) {}
  std::mutex mu;
  std::string mode = "auto";
  std::deque<ModeReply> replies;
  bool refuse = false;
  bool silent = false;
  // Runs as a request arrives, before it is answered (on the daemon's thread).
  std::function<void(const std::string&)> on_request = [](const std::string&) {};
  FakeDaemon daemon;

  std::function<std::string(const std::string&)> answer() {
    return [this](const std::string& line) {
      const bool mode_line = line.rfind("mode ", 0) == 0;
      ModeReply reply = ModeReply::Ok;
      if (mode_line) {
        std::lock_guard<std::mutex> g(mu);
        reply = refuse ? ModeReply::Refused : silent ? ModeReply::TakenNoReply : ModeReply::Ok;
        if (!replies.empty()) {
          reply = replies.front();
          replies.pop_front();
        }
        if (reply == ModeReply::Refused) return std::string("err нет датчика\n");
        if (reply == ModeReply::NotTakenNoReply) return std::string();
        mode = line.substr(5);
      }
      on_request(line);
      std::lock_guard<std::mutex> g(mu);
      if (line == "status") return "ok {\"version\":\"0.9.4\",\"mode\":\"" + mode + "\"}\n";
      if (mode_line) return std::string(reply == ModeReply::TakenNoReply ? "" : "ok\n");
      return std::string("err команда не распознана\n");
    };
  }
  void set(const std::string& m) {
    std::lock_guard<std::mutex> g(mu);
    mode = m;
  }
  std::string current() {
    std::lock_guard<std::mutex> g(mu);
    return mode;
  }
  std::vector<std::string> mode_lines() {
    std::vector<std::string> out;
    for (const auto& l : daemon.lines()) {
      if (l.rfind("mode ", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

// Stores the fan fields that ask for `mode_text` ("manual 40", "custom C").
void prefer(const std::string& mode_text) {
  ASSERT_TRUE(prefs::update([&](prefs::Prefs& p) {
    const size_t space = mode_text.find(' ');
    p.fan_mode = mode_text.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : mode_text.substr(space + 1);
    if (p.fan_mode == "manual") p.fan_manual = static_cast<uint8_t>(std::stoi(arg));
    if (p.fan_mode == "custom") p.fan_custom = arg;
    if (p.fan_mode == "curve") p.fan_profile = arg;
  }));
  ASSERT_EQ(helper::prefs_mode(prefs::get()), mode_text);
}

// The fan fields of "manual" at `pct`, as the page sends them.
prefs::Prefs manual(uint8_t pct) {
  auto wanted = commands::fan_wanted("manual", "balanced", pct, "50:0,65:25,75:55,85:100");
  EXPECT_TRUE(wanted);
  return *wanted;
}

TEST_F(HelperClientTest, WatcherStepSendsOnlyWhatIsMissing) {
  prefer("manual 40");
  helper::WatchMemory memory;
  EXPECT_EQ(helper::watch_step(memory), std::nullopt);  // no daemon

  ModeDaemon d;
  d.set("curve cool");
  d.refuse = true;
  EXPECT_EQ(helper::watch_step(memory), "mode manual 40");
  EXPECT_EQ(memory.last_sent, "");  // refused: not remembered, so sent again

  d.refuse = false;
  EXPECT_EQ(helper::watch_step(memory), "mode manual 40");
  EXPECT_EQ(memory.last_sent, "manual 40");
  EXPECT_EQ(helper::watch_step(memory), std::nullopt);  // in that mode now

  // Someone else set another mode: left alone ...
  d.set("curve cool");
  EXPECT_EQ(helper::watch_step(memory), std::nullopt);
  // ... until the daemon falls back to auto (a restart).
  d.set("auto");
  EXPECT_EQ(helper::watch_step(memory), "mode manual 40");
  // New preferences are sent whatever the daemon runs.
  d.set("curve cool");
  prefer("custom 50:0,60:10");
  EXPECT_EQ(helper::watch_step(memory), "mode custom 50:0,60:10");
  EXPECT_EQ(d.mode_lines(), (std::vector<std::string>{"mode manual 40", "mode manual 40", "mode manual 40",
                                                     "mode custom 50:0,60:10"}));
}

// A mode line counts as sent only when the daemon answered "ok". After a
// refusal or a lost reply the next status tells: the daemon runs the line
// (taken after all) and nothing goes, or another mode and the line goes
// again. Neither makes the watcher put back an older mode over a change
// made since.
TEST_F(HelperClientTest, WatcherSendsAgainALineTheDaemonDidNotTake) {
  const struct {
    ModeReply reply;
    const char* daemon_after;               // the daemon's mode after the first send
    std::optional<std::string> next_pass;   // what the next pass sends
  } cases[] = {
      {ModeReply::Refused, "curve cool", "mode manual 40"},
      {ModeReply::TakenNoReply, "manual 40", std::nullopt},
      {ModeReply::NotTakenNoReply, "curve cool", "mode manual 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon_after + std::string(c.next_pass ? " resent" : " kept"));
    prefer("manual 40");
    ModeDaemon d;
    d.set("curve cool");
    d.replies = {c.reply};
    helper::WatchMemory memory;
    EXPECT_EQ(helper::watch_step(memory), "mode manual 40");
    EXPECT_EQ(memory.last_sent, "");
    EXPECT_EQ(d.current(), c.daemon_after);
    EXPECT_EQ(helper::watch_step(memory), c.next_pass);
    EXPECT_EQ(d.current(), "manual 40");
    EXPECT_EQ(helper::watch_step(memory), std::nullopt);

    // The daemon restarted, the same fault again, then a change: the daemon
    // keeps the change's mode.
    d.set("auto");
    d.replies = {c.reply};
    EXPECT_EQ(helper::watch_step(memory), "mode manual 40");
    ASSERT_TRUE(commands::fan_apply(commands::take_ticket(), manual(60)));
    EXPECT_EQ(helper::watch_step(memory), std::nullopt);
    EXPECT_EQ(d.current(), "manual 60");
  }
}

// A change of the fan preferences is put in force even when it asks for
// the line the watcher sent last, before another change set another mode.
TEST_F(HelperClientTest, WatcherSendsAChangeBackToTheLineItSentLast) {
  prefer("manual 60");
  ModeDaemon d;
  helper::WatchMemory memory;
  EXPECT_EQ(helper::watch_step(memory), "mode manual 60");
  ASSERT_TRUE(commands::fan_apply(commands::take_ticket(), manual(40)));
  EXPECT_EQ(helper::watch_step(memory), std::nullopt);
  prefs::Prefs p = prefs::get();
  p.fan_manual = 60;
  platform::shell::App app(nullptr);
  ASSERT_TRUE(commands::prefs_set(app, p));
  EXPECT_EQ(helper::watch_step(memory), "mode manual 60");
  EXPECT_EQ(helper::watch_step(memory), std::nullopt);
  EXPECT_EQ(d.mode_lines(), (std::vector<std::string>{"mode manual 60", "mode manual 40", "mode manual 60"}));
  // Left alone again, as any mode someone else sets after it.
  d.set("curve cool");
  EXPECT_EQ(helper::watch_step(memory), std::nullopt);
}

// A fan_apply that fails after the daemon answered puts the stored mode
// back under the same lock: the daemon may run the new mode (or keep one
// it refused) while the preferences and the page keep the old one. A line
// without an answer sends nothing more (a second exchange would hold the
// lock as long again): the watcher's next pass puts the stored mode back,
// though it sent that line before, as it does should the put-back be lost.
TEST_F(HelperClientTest, FanApplyThatFailsPutsTheStoredModeBackAtOnceOnlyAfterAnAnswer) {
  const struct {
    const char* what;
    std::deque<ModeReply> replies;  // to the apply's line and the one putting back
    bool save_fails;
    const char* error;
    std::vector<std::string> lines;  // the daemon's mode lines, the watcher's first
    const char* daemon_after;
    std::optional<std::string> next_pass;
  } cases[] = {
      {"refused",
       {ModeReply::Refused, ModeReply::Ok},
       false,
       "нет датчика",
       {"mode manual 40", "mode manual 60", "mode manual 40"},
       "manual 40",
       std::nullopt},
      {"save failed",
       {ModeReply::Ok, ModeReply::Ok},
       true,
       "Is a directory (os error 21)",
       {"mode manual 40", "mode manual 60", "mode manual 40"},
       "manual 40",
       std::nullopt},
      {"save failed, then the line putting back lost",
       {ModeReply::Ok, ModeReply::NotTakenNoReply},
       true,
       "Is a directory (os error 21)",
       {"mode manual 40", "mode manual 60", "mode manual 40"},
       "manual 60",
       "mode manual 40"},
      {"taken, reply lost",
       {ModeReply::TakenNoReply},
       false,
       "нет ответа",
       {"mode manual 40", "mode manual 60"},
       "manual 60",
       "mode manual 40"},
      {"not taken, reply lost",
       {ModeReply::NotTakenNoReply},
       false,
       "нет ответа",
       {"mode manual 40", "mode manual 60"},
       "manual 40",
       std::nullopt},
  };
  const std::filesystem::path file = env_.home() / "Library/Application Support/Quillhaven/prefs.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prefer("manual 40");
    ModeDaemon d;
    helper::WatchMemory memory;
    EXPECT_EQ(helper::watch_step(memory), "mode manual 40");
    EXPECT_EQ(memory.last_sent, "manual 40");
    d.replies = c.replies;
    if (c.save_fails) {
      std::filesystem::remove(file);
      std::filesystem::create_directories(file / "inside");
    }
    auto r = commands::fan_apply(commands::take_ticket(), manual(60));
    std::filesystem::remove_all(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), c.error);
    EXPECT_EQ(helper::prefs_mode(prefs::get()), "manual 40");
    EXPECT_EQ(d.current(), c.daemon_after);
    EXPECT_EQ(d.mode_lines(), c.lines);
    EXPECT_EQ(helper::watch_step(memory), c.next_pass);
    EXPECT_EQ(d.current(), "manual 40");
  }
}

// A change of the fan mode lands while a watcher pass waits for the
// daemon's status: the pass read the preferences before the change and
// must not send that older mode. The daemon holds its status answer until
// the change is done; the change must not wait for that answer.
TEST_F(HelperClientTest, WatcherNeverPutsBackAModeOlderThanAChange) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> change_lines;  // what the change sent
    std::optional<std::string> next_pass;   // what the watcher's next pass sends
  };
  const Case cases[] = {
      {"fan_apply",
       [] {
         auto wanted = commands::fan_wanted("manual", "balanced", 60, "50:0,65:25,75:55,85:100");
         ASSERT_TRUE(wanted);
         ASSERT_TRUE(commands::fan_apply(commands::take_ticket(), *wanted));
       },
       {"mode manual 60"},
       std::nullopt},
      {"prefs_set with other fan fields",
       [] {
         prefs::Prefs p = prefs::get();
         p.fan_manual = 60;
         platform::shell::App app(nullptr);
         ASSERT_TRUE(commands::prefs_set(app, p));
       },
       {},
       "mode manual 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prefer("manual 40");
    std::promise<void> asked, changed;
    std::shared_future<void> change_done = changed.get_future().share();
    std::atomic<bool> first_status{true};
    ModeDaemon d(FakeDaemon::Turns::AtOnce);
    d.set("curve cool");
    d.on_request = [&](const std::string& line) {
      if (line == "status" && first_status.exchange(false)) {
        asked.set_value();
        // Bounded, so a change that waits for this answer fails the test
        // instead of hanging it.
        (void)change_done.wait_for(30s);
      }
    };
    helper::WatchMemory memory;
    auto pass = std::async(std::launch::async, [&] { return helper::watch_step(memory); });
    asked.get_future().wait();
    auto change = std::async(std::launch::async, c.change);
    const bool change_ended = change.wait_for(30s) == std::future_status::ready;
    changed.set_value();
    EXPECT_TRUE(change_ended) << "the change waited for the watcher's status";
    change.get();
    EXPECT_EQ(pass.get(), std::nullopt);
    EXPECT_EQ(d.mode_lines(), c.change_lines);
    EXPECT_EQ(helper::watch_step(memory), c.next_pass);
    EXPECT_EQ(d.current(), "manual 60");
  }
}

TEST_F(HelperClientTest, WatcherThreadChecksAtOnceAndEveryTenSeconds) {
  platform::clock::use_virtual();
  prefs::Prefs p = prefs::get();
  p.fan_mode = "manual";
  p.fan_manual = 40;
  ASSERT_TRUE(prefs::set(p));
  ModeDaemon d;
  helper::watch();
  platform::clock::settle();
  EXPECT_EQ(d.mode_lines(), std::vector<std::string>{"mode manual 40"});
  const size_t checks = d.daemon.lines().size();

  d.set("curve cool");  // set by someone else
  platform::clock::advance(9s);
  EXPECT_EQ(d.daemon.lines().size(), checks);
  platform::clock::advance(1s);
  EXPECT_EQ(d.daemon.lines().size(), checks + 1);  // one status, nothing sent
  EXPECT_EQ(d.mode_lines().size(), 1u);

  d.set("auto");  // the daemon restarted
  platform::clock::advance(10s);
  EXPECT_EQ(d.mode_lines(), (std::vector<std::string>{"mode manual 40", "mode manual 40"}));
}

class HelperAdminTest : public FanTest {
 protected:
  void TearDown() override {
    platform::osascript::set_cancel(false);
    platform::osascript::set_missing(false);
    platform::executable::set_path_for_test(std::nullopt);
  }
};

TEST_F(HelperAdminTest, ScriptsRunAsRootThroughTheAdministratorPrompt) {
  const std::string out = (platform::sim_root() / "out.txt").string();
  // Quotes and backslashes survive the AppleScript string.
  ASSERT_TRUE(helper::run_as_admin("printf '%s' \"a\\\"b\\\\c\" > " + helper::shell_quote(out)));
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "a\"b\\c");
  auto calls = platform::osascript::calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "-e");
  EXPECT_EQ(calls[0][1].rfind("do shell script \"printf '%s' \\\"a\\\\\\\"b", 0), 0u);

  const std::string failing = "echo 'cp: cannot stat' >&2; exit 3";
  auto failed = helper::run_as_admin(failing);
  ASSERT_FALSE(failed);
  const size_t n = std::string("do shell script \"" + helper::applescript_escape(failing) +
                               "\" with administrator privileges")
                       .size();
  EXPECT_EQ(failed.error().fmt(), "0:" + std::to_string(n) + ": execution error: cp: cannot stat (3)");

  platform::osascript::set_cancel(true);
  EXPECT_EQ(helper::run_as_admin("true").error().fmt(), "отменено");
  platform::osascript::set_cancel(false);
  platform::osascript::set_missing(true);
  EXPECT_EQ(helper::run_as_admin("true").error().fmt(), "No such file or directory (os error 2)");
}

TEST_F(HelperAdminTest, CancelledInstallAsksNothingOfTheDaemon) {
  FakeDaemon daemon([](const std::string&) { return std::string("ok 0.9.4\n"); });
  platform::osascript::set_cancel(true);
  auto r = helper::install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "отменено");
  EXPECT_EQ(daemon.connections(), 0u);

  platform::executable::set_path_for_test("/tmp/\xFF/App");
  EXPECT_EQ(helper::install().error().fmt(), "путь к программе не в UTF-8");
}

// Removing the helper sends "mode auto" first; a watcher pass meanwhile
// must not take that for a restarted daemon and send the mode again. A
// removal that ends (here: the password prompt cancelled) lets the watcher
// put the preferences' mode back.
TEST_F(HelperAdminTest, WatcherSendsNothingWhileTheHelperIsRemoved) {
  prefer("manual 40");
  ModeDaemon d(FakeDaemon::Turns::AtOnce);
  d.set("manual 40");
  helper::WatchMemory memory{.last_sent = "manual 40"};
  std::promise<void> auto_taken, pass_done;
  std::shared_future<void> passed = pass_done.get_future().share();
  d.on_request = [&](const std::string& line) {
    if (line != "mode auto") return;
    auto_taken.set_value();
    (void)passed.wait_for(30s);
  };
  platform::osascript::set_cancel(true);
  auto removal = std::async(std::launch::async, helper::uninstall);
  auto_taken.get_future().wait();
  EXPECT_EQ(helper::watch_step(memory), std::nullopt);
  pass_done.set_value();
  EXPECT_EQ(removal.get().error().fmt(), "отменено");
  EXPECT_EQ(d.mode_lines(), std::vector<std::string>{"mode auto"});

  EXPECT_EQ(helper::watch_step(memory), "mode manual 40");
  EXPECT_EQ(d.current(), "manual 40");
}

// A daemon that trickles its reply (a blank now and then, never the line's
// end) to the mode line the watcher sends: the exchange ends at its 20 s
// deadline, and with it the hold of the fan-mode lock that a removal waits
// for. The removal's "mode auto" comes after the watcher's line.
TEST_F(HelperAdminTest, TricklingDaemonHoldsUpARemovalOnlyUntilTheExchangesDeadline) {
  platform::clock::use_virtual();
  prefer("manual 40");
  std::promise<void> trickling;
  std::atomic<bool> released{false};
  FakeDaemon d(
      [&](const std::string& line, int conn) {
        if (line == "status") return std::string("ok {\"version\":\"0.9.4\",\"mode\":\"curve cool\"}\n");
        if (line == "mode manual 40") {
          trickling.set_value();
          testing_support::trickle(conn, released);
        }
        return std::string("ok\n");
      },
      FakeDaemon::Turns::AtOnce);
  helper::WatchMemory memory;
  auto pass = std::async(std::launch::async, [&] { return helper::watch_step(memory); });
  trickling.get_future().wait();
  platform::osascript::set_cancel(true);
  auto removal = std::async(std::launch::async, helper::uninstall);
  platform::clock::advance(20s);
  // Bounded, so that an exchange without its deadline fails the test
  // instead of hanging it.
  const bool ended = removal.wait_for(30s) == std::future_status::ready;
  released = true;
  EXPECT_TRUE(ended) << "the removal waited for a reply that never ends";
  EXPECT_EQ(removal.get().error().fmt(), "отменено");
  EXPECT_EQ(pass.get(), "mode manual 40");
  EXPECT_EQ(memory.last_sent, "");  // no answer: not taken for sent
  EXPECT_EQ(d.lines(), (std::vector<std::string>{"status", "mode manual 40", "mode auto"}));
}

// A fan_apply whose mode line the daemon never answers holds the fan-mode
// lock for that one exchange's 20 s, not for a second one putting the
// stored mode back: a removal waiting for the lock sends its "mode auto"
// then. The apply saved nothing.
TEST_F(HelperAdminTest, UnansweredFanApplyHoldsUpARemovalForOneExchangeOnly) {
  platform::clock::use_virtual();
  prefer("manual 40");
  std::promise<void> trickling;
  std::atomic<bool> released{false};
  FakeDaemon d(
      [&](const std::string& line, int conn) {
        if (line == "mode manual 60" || line == "mode manual 40") {
          trickling.set_value();
          testing_support::trickle(conn, released);
        }
        return std::string("ok\n");
      },
      FakeDaemon::Turns::AtOnce);
  auto apply = std::async(std::launch::async, [] { return commands::fan_apply(commands::take_ticket(), manual(60)); });
  trickling.get_future().wait();
  platform::osascript::set_cancel(true);
  auto removal = std::async(std::launch::async, helper::uninstall);
  platform::clock::advance(20s);
  // Bounded, so that a second exchange under the lock fails the test
  // instead of hanging it.
  const bool ended = removal.wait_for(30s) == std::future_status::ready;
  released = true;
  EXPECT_TRUE(ended) << "the removal waited for more than the apply's one exchange";
  EXPECT_EQ(removal.get().error().fmt(), "отменено");
  auto applied = apply.get();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().fmt(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(helper::prefs_mode(prefs::get()), "manual 40");
  EXPECT_EQ(d.lines(), (std::vector<std::string>{"mode manual 60", "mode auto"}));
}

// Whether the thread `tid` of this process is in system call `number`, or
// comes to be within 10 s (a thread blocked there is seen at once).
bool in_system_call(pid_t tid, long number) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const std::string wanted = std::to_string(number) + " ";
  for (int i = 0; i < 10000; ++i) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    if (text.starts_with(wanted)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A daemon that does not accept connections (stopped, its backlog full):
// the exchange's deadline covers the connect too, and it ends as a daemon
// not running.
TEST_F(HelperClientTest, ExchangeDeadlineCoversAConnectTheDaemonNeverAccepts) {
  platform::clock::use_virtual();
  const std::string path = testing_support::helper_socket();
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // never accepts
  std::deque<platform::Fd> queued;  // fill its backlog
  for (;;) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    queued.emplace_back(c);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
  }
  std::promise<pid_t> thread;
  auto reply = std::async(std::launch::async, [&] {
    thread.set_value(::gettid());
    return text_of(helper::request("ping"));
  });
  // The exchange takes its deadline before it connects: time moved before
  // that would move the deadline too.
  ASSERT_TRUE(in_system_call(thread.get_future().get(), SYS_connect));
  platform::clock::advance(19s);
  EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout);  // not before the deadline
  platform::clock::advance(1s);
  const bool ended = reply.wait_for(30s) == std::future_status::ready;
  ::close(listener);  // wakes a connect still waiting, so the test ends either way
  EXPECT_TRUE(ended) << "the connect went on past the exchange's deadline";
  EXPECT_EQ(reply.get(), "err:помощник не запущен");
}

TEST_F(HelperClientTest, ExchangeEndsAtItsDeadlineWhateverTheDaemonTrickles) {
  platform::clock::use_virtual();
  std::promise<void> trickling;
  std::atomic<bool> released{false};
  FakeDaemon d([&](const std::string&, int conn) {
    trickling.set_value();
    testing_support::trickle(conn, released);
    return std::string("ok\n");
  });
  auto reply = std::async(std::launch::async, [] { return text_of(helper::request("ping")); });
  trickling.get_future().wait();
  platform::clock::advance(19s);
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);  // not before the deadline
  platform::clock::advance(1s);
  const bool ended = reply.wait_for(30s) == std::future_status::ready;
  released = true;
  EXPECT_TRUE(ended) << "the exchange went on past its deadline";
  EXPECT_EQ(reply.get(), "err:Resource temporarily unavailable (os error 11)");
}

// ---- the commands ----

struct Answer {
  bool ok;
  std::string body;
};

Answer call(const std::string& command, json::Json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  platform::shell::Invoke inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.window = "main";
  inv.reply = std::make_shared<platform::shell::Reply>(
      [promise](bool ok, std::string body) { promise->set_value(Answer{ok, std::move(body)}); });
  platform::shell::App app(nullptr);
  EXPECT_TRUE(invoke::dispatch_command(app, inv));
  inv.reply.reset();
  if (future.wait_for(30s) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

json::Json fan_args(const char* mode, const char* profile, json::Json manual, const char* custom) {
  return {{"mode", mode}, {"profile", profile}, {"manual", manual}, {"custom", custom}};
}

class HelperCommandTest : public FanTest {};

TEST_F(HelperCommandTest, FanApplySavesOnlyWhatTheDaemonTook) {
  const prefs::Prefs before = prefs::get();
  // No daemon: the exchange's error, nothing saved.
  Answer a = call("fan_apply", fan_args("manual", "cool", 40, "50:0,60:10"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "помощник не запущен");
  EXPECT_EQ(prefs::get(), before);

  ModeDaemon d;
  // Bad arguments and curves: nothing sent.
  a = call("fan_apply", fan_args("manual", "cool", 300, "50:0,60:10"));
  EXPECT_EQ(a.body, "invalid args `manual` for command `fan_apply`: invalid value: integer `300`, expected u8");
  a = call("fan_apply", fan_args("auto", "cool", 40, "1:2"));
  EXPECT_EQ(a.body, "нужно от 2 до 8 точек");
  EXPECT_TRUE(d.daemon.lines().empty());

  d.refuse = true;
  a = call("fan_apply", fan_args("manual", "cool", 40, "50:0,60:10"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "нет датчика");
  EXPECT_EQ(prefs::get(), before);
  // The daemon keeps a mode it answered "err" to: the stored one is sent again.
  EXPECT_EQ(d.mode_lines(), (std::vector<std::string>{"mode manual 40", "mode auto"}));

  d.refuse = false;
  a = call("fan_apply", fan_args("manual", "turbo", 250, "+50:0,60:10"));
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(d.mode_lines().back(), "mode manual 100");
  prefs::Prefs after = prefs::get();
  EXPECT_EQ(after.fan_mode, "manual");
  EXPECT_EQ(after.fan_profile, "turbo");
  EXPECT_EQ(after.fan_manual, 100);
  EXPECT_EQ(after.fan_custom, "+50:0,60:10");
  EXPECT_EQ(a.body, prefs::serialize_prefs(after));
  EXPECT_EQ(prefs::load(), after);  // on disk too
}

// Two fan choices, 50 % and then 60 %: the pool may run their work in either
// order. The newer one run first used to be overwritten by the older one
// finishing last, in the daemon and in the stored preferences.
TEST_F(HelperCommandTest, FanApplyNewestCallWinsWhateverOrderThePoolRuns) {
  struct Case {
    const char* name;
    std::vector<int> run;  // the order the pool ran them: 0 the older call, 1 the newer
    bool refuse_newer;     // the daemon refuses the newer mode
    std::vector<std::string> lines;
    std::vector<std::string> answers;  // in the order run
    int stored;
  };
  const Case cases[] = {
      {"in order", {0, 1}, false, {"mode manual 50", "mode manual 60"}, {"ok 50", "ok 60"}, 60},
      {"newer first", {1, 0}, false, {"mode manual 60"}, {"ok 60", "ok 60"}, 60},
      // A refused choice took no effect: the stored mode is put back in the
      // daemon (which keeps a mode it answered "err" to), and the older one
      // still runs, as if in order.
      {"newer refused first",
       {1, 0},
       true,
       {"mode manual 60", "mode manual 40", "mode manual 50"},
       {"err нет датчика", "ok 50"},
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prefer("manual 40");
    FakeDaemon daemon([&](const std::string& line) {
      return std::string(c.refuse_newer && line == "mode manual 60" ? "err нет датчика\n" : "ok\n");
    });
    const std::vector<uint64_t> tickets = {commands::take_ticket(), commands::take_ticket()};
    const uint8_t manual[] = {50, 60};
    std::vector<std::string> answers;
    for (int i : c.run) {
      auto wanted = commands::fan_wanted("manual", "balanced", manual[i], "50:0,65:25,75:55,85:100");
      ASSERT_TRUE(wanted);
      auto r = commands::fan_apply(tickets[i], *wanted);
      answers.push_back(r ? "ok " + std::to_string(r->fan_manual) : "err " + r.error().fmt());
    }
    EXPECT_EQ(daemon.lines(), c.lines);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(prefs::get().fan_manual, c.stored);
    EXPECT_EQ(prefs::load().fan_manual, c.stored);
  }
}

// Through the bridge: the ticket is the dispatcher's, so the call the page
// sent last wins, also while the first is still with the daemon.
TEST_F(HelperCommandTest, FanApplyCallsTakeEffectInTheOrderSent) {
  std::promise<void> second_sent;
  std::shared_future<void> release = second_sent.get_future().share();
  std::atomic<bool> first{true};
  FakeDaemon daemon([&](const std::string&) {
    if (first.exchange(false)) release.wait();  // holds whichever call the pool ran first
    return std::string("ok\n");
  });
  std::vector<std::future<Answer>> answers;
  for (int manual : {50, 60}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    platform::shell::Invoke inv;
    inv.command = "fan_apply";
    inv.args = fan_args("manual", "balanced", manual, "50:0,65:25,75:55,85:100");
    inv.window = "main";
    inv.reply = std::make_shared<platform::shell::Reply>(
        [promise](bool ok, std::string body) { promise->set_value(Answer{ok, std::move(body)}); });
    platform::shell::App app(nullptr);
    ASSERT_TRUE(invoke::dispatch_command(app, inv));
  }
  second_sent.set_value();
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(a.get().ok);
  }
  EXPECT_EQ(daemon.lines().back(), "mode manual 60");
  EXPECT_EQ(prefs::get().fan_manual, 60);
}

TEST_F(HelperCommandTest, HelperStatusAnswersTheRecord) {
  Answer a = call("helper_status", json::Json::object());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "{\"installed\":false,\"running\":false,\"outdated\":false,\"state\":null}");
  ModeDaemon d;
  a = call("helper_status", json::Json::object());
  EXPECT_EQ(a.body.rfind("{\"installed\":false,\"running\":true,\"outdated\":false,\"state\":{\"version\":\"0.9.4\","
                         "\"mode\":\"auto\",\"applied\":false",
                         0),
            0u)
      << a.body;
}

}  // namespace
