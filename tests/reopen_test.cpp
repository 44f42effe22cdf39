// Opening a running copy again: the screen's "reopen" action sent with its
// launch link, and every way that can fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/shell/shell.h"
#include "support/exe.h"
#include "support/sim_env.h"

namespace {

using testing_support::RunningApp;

class ReopenTest : public testing_support::SimTest {};

// A port nobody listens on: bound, then let go.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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

}  // namespace
