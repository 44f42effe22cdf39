// Start-up: the once-only main window, on the virtual clock. Each test is its
// own process, so the process-wide once-flag starts fresh in each.
#include "lib.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "core_base/presence.h"
#include "displays.h"
#include "platform/base/clock.h"
#include "signals.h"
#include "support/files.h"
#include "support/sim_env.h"
#include "sys.h"

namespace {

using namespace std::chrono_literals;
namespace clk = platform::clock;

class LibTest : public testing_support::SimTest {
 protected:
  void SetUp() override {
    clk::use_virtual();
    platform::shell::Options options;
    options.port = 0;
    options.open_browser = false;
    auto built = platform::shell::build({}, lib::context(), options);
    ASSERT_TRUE(built) << built.error();
    app_.emplace(*built);
  }
  int shown() { return app_->window("main")->show_count; }

  std::optional<platform::shell::App> app_;
};

TEST_F(LibTest, MainReadyBeforeThreeSecondsShowsOnce) {
  core_base::presence::set_args({"tessaron"});
  ASSERT_FALSE(lib::start_delayed_show(*app_));
  clk::advance(1s);
  lib::main_ready(*app_);
  EXPECT_EQ(shown(), 1);
  EXPECT_TRUE(app_->window("main")->focused);
  app_->hide("main");
  clk::advance(5s);
  lib::main_ready(*app_);
  EXPECT_EQ(shown(), 1);
  EXPECT_FALSE(app_->window("main")->visible);
}

TEST_F(LibTest, ThreeSecondThreadShowsWhenThePageIsSlow) {
  core_base::presence::set_args({"tessaron"});
  ASSERT_FALSE(lib::start_delayed_show(*app_));
  clk::advance(2999ms);
  EXPECT_EQ(shown(), 0);
  clk::advance(1ms);
  EXPECT_EQ(shown(), 1);
  app_->hide("main");
  lib::main_ready(*app_);
  EXPECT_EQ(shown(), 1);
}

TEST_F(LibTest, BackgroundLaunchNeverShowsByItself) {
  core_base::presence::set_args({"tessaron", "--background"});
  ASSERT_FALSE(lib::start_delayed_show(*app_));
  lib::main_ready(*app_);
  clk::advance(10s);
  lib::main_ready(*app_);
  EXPECT_EQ(shown(), 0);
  // Reopening still shows it.
  lib::on_event(*app_, platform::shell::RunEvent::Reopen);
  EXPECT_EQ(shown(), 1);
}

// A mode switch waiting for Keep is undone when the program ends, as its
// timer would have undone it: nobody is left to confirm it.
TEST_F(LibTest, SigtermUndoesAModeSwitchWaitingForKeep) {
  constexpr uint32_t kMonitor4k = 2;
  const std::optional<int32_t> before = sys::current_mode(kMonitor4k);
  ASSERT_EQ(before, 3);
  ASSERT_TRUE(displays::apply_mode(kMonitor4k, 0, 30));
  ASSERT_EQ(sys::current_mode(kMonitor4k), 0);

  ASSERT_EQ(signals::quit_on_signals([app = *app_]() mutable { app.exit(0); }), std::nullopt);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(platform::shell::run(*app_, [](platform::shell::App& a, platform::shell::RunEvent e) { lib::on_event(a, e); }), 0);
  EXPECT_EQ(sys::current_mode(kMonitor4k), before);
  std::lock_guard<std::mutex> g(displays::PENDING.mu);
  EXPECT_EQ(displays::PENDING.value.kind, displays::Pending::Kind::Nothing);
}

TEST_F(LibTest, ContextDeclaresTheMainWindowAndPermissions) {
  auto ctx = lib::context();
  EXPECT_EQ(ctx.identifier, "app.quillhaven");
  EXPECT_EQ(ctx.version, "0.9.35");
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].url, "index.html");
  EXPECT_EQ(ctx.windows[0].title, "Tessaron");
  EXPECT_EQ(ctx.windows[0].width, 1000);
  EXPECT_EQ(ctx.windows[0].height, 700);
  EXPECT_EQ(ctx.windows[0].min_width, 760);
  EXPECT_EQ(ctx.windows[0].min_height, 520);
  EXPECT_EQ(ctx.permissions["main"].size(), 59u);
  EXPECT_TRUE(ctx.permissions["quick"].count("quit_app"));
  EXPECT_FALSE(ctx.permissions["hud"].count("set_mode"));
}

// A start that ends with nothing running and no copy handed over to ends
// with status 1: here every port from 47470 to 47519 is taken. The program
// runs in a network of its own (a namespace), where the test's child holds
// all of them, so the test neither waits for nor takes the ports that other
// programs on this machine use.
TEST_F(LibTest, AStartWithNoFreePortEndsWithStatus1) {
  const std::string out_path = (env_.tmp() / "stdout.txt").string();
  const std::string err_path = (env_.tmp() / "stderr.txt").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(120);
    for (int port = 47470; port <= 47519; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::_exit(121);
      }
    }
    const pid_t program = ::fork();
    if (program == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(122);
      ::execl(TESSARON_EXE, TESSARON_EXE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (program < 0 || ::waitpid(program, &status, 0) != program) ::_exit(123);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 120) << "no network namespace of its own could be made";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing_support::slurp(out_path), "");
  EXPECT_EQ(testing_support::slurp(err_path), "Tessaron failed to start: no free port on 127.0.0.1 from 47470 to 47519\n");
}

}  // namespace
