// Opening a running copy again: the screen's "reopen" action sent with its
// launch link, and every way that can fail.
#include <gtest/gtest.h>

#include "lib.h"
#include "platform/shell/shell.h"
#include "support/exe.h"
#include "support/sim_env.h"

namespace {

using testing_support::free_port;
using testing_support::RunningApp;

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
    EXPECT_EQ(platform::shell::reopen_running(c.link), c.error);
  }
  // Reopening shows the main window.
  EXPECT_TRUE(app.window_visible("main", 5000));
}

// Asked to quit, a copy first tells its own (on_quit, once), then refuses
// every reopen: one whose window it showed would be gone a moment later.
TEST_F(ReopenTest, ACopyAskedToQuitRefusesToReopenOnceItHasToldSo) {
  platform::shell::Options options;
  options.port = 0;
  options.open_browser = false;
  std::string link;
  std::vector<std::optional<std::string>> while_told;
  int told = 0;
  platform::shell::Builder builder;
  builder.on_quit = [&] {
    ++told;
    while_told.push_back(platform::shell::reopen_running(link));
  };
  auto app = platform::shell::build(std::move(builder), lib::context(), options);
  ASSERT_TRUE(app) << app.error();
  link = app->launch_url();

  EXPECT_EQ(platform::shell::reopen_running(link), std::nullopt);
  app->exit(0);
  app->exit(0);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(while_told, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(platform::shell::reopen_running(link), "answered HTTP/1.1 400 Bad Request");
}

}  // namespace
