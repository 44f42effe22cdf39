// The shell's security and ordering, against the running executable.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <httplib.h>

#include "support/exe.h"
#include "support/sim_env.h"

namespace {

using testing_support::RunningApp;

class ShellTest : public testing_support::SimTest {};

TEST_F(ShellTest, RefusalsLeaveTheServerAnswering) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  const std::string port = std::to_string(app.port());
  const std::string key = "X-Tessaron-Key: " + app.key();
  const std::string main = "X-Tessaron-Window: main";
  struct Case {
    const char* what;
    std::string command;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no secret", "main_ready", "{}", {main}, 403, "forbidden: missing or wrong key"},
      {"wrong secret", "main_ready", "{}", {main, "X-Tessaron-Key: 0000"}, 403, "forbidden: missing or wrong key"},
      {"wrong cookie", "main_ready", "{}", {main, "Cookie: tessaron_key=abc"}, 403, "forbidden: missing or wrong key"},
      {"foreign Host", "main_ready", "{}", {main, key, "Host: evil.example:" + port}, 403,
       "forbidden: unexpected Host"},
      {"rebound name", "main_ready", "{}", {main, key, "Host: 127.0.0.1.nip.example:" + port}, 403,
       "forbidden: unexpected Host"},
      {"foreign Origin", "main_ready", "{}", {main, key, "Origin: http://evil.example"}, 403,
       "forbidden: cross-origin request"},
      {"other port Origin", "main_ready", "{}", {main, key, "Origin: http://127.0.0.1:1"}, 403,
       "forbidden: cross-origin request"},
      {"not permitted", "list_modes", "{}", {"X-Tessaron-Window: hud", key}, 403,
       "command list_modes not allowed for window hud"},
      {"unknown window", "main_ready", "{}", {"X-Tessaron-Window: evil", key}, 403,
       "forbidden: unknown window \"evil\""},
      {"malformed body", "main_ready", "{\"a\":", {main, key}, 400, ""},
      {"not an object", "main_ready", "[1]", {main, key}, 400, "the arguments must be a JSON object"},
      {"oversized body", "main_ready", std::string(2 << 20, ' '), {main, key}, 413, "request body too large"},
  };
  for (const auto& c : cases) {
    auto r = app.request("POST", "/ipc/" + c.command, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.what;
    } else {
      EXPECT_TRUE(r.body.starts_with("malformed JSON: ")) << c.what << ": " << r.body;
    }
    auto good = app.call("main_ready");
    EXPECT_EQ(good.status, 200) << "after " << c.what;
    EXPECT_EQ(good.body, "{\"ok\":null}") << "after " << c.what;
  }
}

TEST_F(ShellTest, LaunchLinkSetsStrictCookieAndPagesCarryThePolicy) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  httplib::Client cli("127.0.0.1", app.port());
  auto res = cli.Get("/?key=" + app.key());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "tessaron_key=" + app.key() + "; Path=/; HttpOnly; SameSite=Strict");
  auto wrong = cli.Get("/?key=nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto page = cli.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; form-action 'self'");
  auto with_cookie = app.request("POST", "/ipc/main_ready", "{}",
                                 {"X-Tessaron-Window: main", "Cookie: other=1; tessaron_key=" + app.key()});
  EXPECT_EQ(with_cookie.body, "{\"ok\":null}");
}

TEST_F(ShellTest, UnknownNamesGetTheNotFoundText) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.call("Dim").body, "{\"err\":\"command Dim not found\"}");
  EXPECT_EQ(app.call("DIM").body, "{\"err\":\"command DIM not found\"}");
  EXPECT_EQ(app.call("list_modes", json::Json::object(), "quick").status, 403);
}

TEST_F(ShellTest, PageCommandsRunInTheOrderThePageNumberedThem) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  auto send = [&](int seq) {
    return app.request("POST", "/ipc/quit_app_probe", "{}",
                       {"X-Tessaron-Key: " + app.key(), "X-Tessaron-Window: main", "X-Tessaron-Page: p1",
                        "X-Tessaron-Seq: " + std::to_string(seq)});
  };
  // The second call arrives first; it must wait for the first.
  auto second = std::async(std::launch::async, [&] {
    auto r = send(2);
    return std::make_pair(std::chrono::steady_clock::now(), r.body);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto first_done_at = std::chrono::steady_clock::now();
  auto first = send(1);
  auto [second_done_at, second_body] = second.get();
  EXPECT_EQ(first.body, "{\"err\":\"command quit_app_probe not found\"}");
  EXPECT_EQ(second_body, "{\"err\":\"command quit_app_probe not found\"}");
  EXPECT_GE(second_done_at, first_done_at);
}

TEST_F(ShellTest, QuitEndsTheProcessWithStatusZero) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.call("quit_app").body, "{\"ok\":null}");
  EXPECT_EQ(app.wait_exit(5000), 0);
}

}  // namespace
