// Opening a running copy again: the screen's "reopen" action sent with its
// launch link, and every way that can fail.
#include <gtest/gtest.h>

#include <atomic>

#include "lib.h"
#include "platform/shell/shell.h"
#include "support/exe.h"
#include "support/sim_env.h"

namespace {

using platform::shell::Unreached;
using testing_support::free_port;
using testing_support::RunningApp;

std::optional<std::string> why(const std::optional<Unreached>& u) {
  return u ? std::optional<std::string>(u->why) : std::nullopt;
}

class ReopenTest : public testing_support::SimTest {};

TEST_F(ReopenTest, RaisesReopenInTheRunningCopyOrSaysWhyNot) {
  RunningApp app({"--background"});
  ASSERT_TRUE(app.started());
  const std::string base = "http://127.0.0.1:" + std::to_string(app.port());
  const std::string refused = "http://127.0.0.1:" + std::to_string(free_port()) + "/?key=" + app.key();
  struct Case {
    std::string link;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {base + "/?key=" + app.key(), std::nullopt},
      {base + "/?key=wrong", "answered HTTP/1.1 403 Forbidden"},
      {refused, "Connection refused (os error 111)"},
      {"http://127.0.0.1:/?key=k", "not a launch link"},
      {"http://127.0.0.1:70000/?key=k", "not a launch link"},
      {"http://example.com:80/?key=k", "not a launch link"},
      {base + "/", "not a launch link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(why(platform::shell::ask_running(c.link)), c.error);
    EXPECT_EQ(why(platform::shell::reopen_running(c.link)), c.error);
  }
  // Reopening shows the main window.
  EXPECT_TRUE(app.window_visible("main", 5000));
}

// Asked to quit, a copy refuses to reopen (or to say it runs) from that
// moment, before it tells anyone (on_quit, once), and so does a copy that
// the system told to quit (quit_pending) before it acted on it: one whose
// window it showed would be gone a moment later.
TEST_F(ReopenTest, ACopyAskedOrAboutToQuitRefusesToReopen) {
  platform::shell::Options options;
  options.port = 0;
  options.open_browser = false;
  std::string link;
  std::vector<std::optional<Unreached>> while_told;
  int told = 0;
  std::atomic<bool> signalled{false};
  platform::shell::Builder builder;
  builder.on_quit = [&] {
    ++told;
    while_told.push_back(platform::shell::reopen_running(link));
  };
  builder.quit_pending = [&] { return signalled.load(); };
  auto app = platform::shell::build(std::move(builder), lib::context(), options);
  ASSERT_TRUE(app) << app.error();
  link = app->launch_url();

  EXPECT_EQ(platform::shell::reopen_running(link), std::nullopt);
  EXPECT_EQ(platform::shell::ask_running(link), std::nullopt);
  const Unreached quitting{"the program is quitting", true};
  signalled = true;
  EXPECT_EQ(platform::shell::reopen_running(link), quitting);
  EXPECT_EQ(platform::shell::ask_running(link), quitting);
  signalled = false;
  app->exit(0);
  app->exit(0);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(while_told, std::vector<std::optional<Unreached>>{quitting});
  EXPECT_EQ(platform::shell::reopen_running(link), quitting);
  EXPECT_EQ(platform::shell::ask_running(link), quitting);
}

}  // namespace
