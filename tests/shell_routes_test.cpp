// The shell's rules on the transport, with small caps: whatever a crowd at the connection cap does, with or
// without the key, the page's own calls keep answering and unfinished bodies stay within their bound.
#include "platform/shell/shell_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"

namespace {

namespace http = platform::http;
namespace shell = platform::shell;
using testing_support::RawConn;

// An answer larger than the sockets take at once: a client that does not
// read it leaves the rest with the server.
const std::string kBig(2 << 20, 'j');

class ShellRoutesTest : public ::testing::Test {
 protected:
  static constexpr size_t kCap = 8;
  static constexpr size_t kStreams = 3;
  static constexpr size_t kBodyTotal = 4000;

  void SetUp() override {
    context_.permissions = {{"main", {"ping"}}};
    asset_ = {"/big.js", "text/javascript", reinterpret_cast<const unsigned char*>(kBig.data()), kBig.size()};
    routes_ = std::make_unique<shell::Routes>(
        context_, std::span<const platform::assets::Asset>(&asset_, 1),
        shell::RouteHooks{
            .deliver = [](shell::Invoke call) { call.reply->resolve("null"); },
            .state = [] { return shell::Json::object(); },
            .action = [](const shell::Json&) { return std::optional<std::string>(); },
        });
    http::Limits limits;
    limits.max_connections = kCap;
    limits.max_streams = kStreams;
    limits.max_body = 1000;
    limits.max_body_total = kBodyTotal;
    limits.linger = std::chrono::seconds(60);  // a lingering crowd holds its places for the whole test
    auto bound = http::Server::bind(0, 1, limits);
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    routes_->serve(*server_);
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }
  std::string key() const { return "X-Tessaron-Key: " + routes_->secret() + "\r\n"; }
  // A command call's header, announcing a body of `length`.
  std::string call_head(bool keyed, size_t length, const std::string& extra = "") const {
    return "POST /ipc/ping HTTP/1.1\r\n" + host() + (keyed ? key() : "") + "X-Tessaron-Window: main\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  // Waits (5 s at most) until `done`.
  template <typename Done>
  static bool wait_for(Done done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  shell::Context context_;
  platform::assets::Asset asset_{};
  std::unique_ptr<shell::Routes> routes_;  // outlives the server
  std::unique_ptr<http::Server> server_;
};

TEST_F(ShellRoutesTest, APageCallAnswersWhateverACrowdAtTheCapDoes) {
  struct Crowd {
    const char* what;
    std::string send;  // what each of the crowd sends, never reading an answer
    size_t holds;      // the connections it keeps open: the cap, or what the stream or body bound leaves
  };
  const size_t bodies = kBodyTotal / 1000;
  const std::string stream = "GET /events HTTP/1.1\r\n" + host() + key() + "\r\n";
  const Crowd crowds[] = {
      {"keyless slow bodies", call_head(false, 1000) + "{\"a\":", kCap},
      {"keyless 100-continue waiters", call_head(false, 1000, "Expect: 100-continue\r\n"), kCap},
      {"keyless unread answers", "GET /big.js HTTP/1.1\r\n" + host() + "\r\n", kCap},
      {"lingering refusals", "HELLO\r\n\r\n" + std::string(3000, 'x'), kCap},
      {"keyless streams", "GET /events HTTP/1.1\r\n" + host() + "\r\n", kCap},
      {"keyed streams", stream, kStreams},
      {"keyed slow bodies", call_head(true, 1000) + "{\"a\":", bodies},
      {"keyed 100-continue waiters", call_head(true, 1000, "Expect: 100-continue\r\n"), bodies},
  };
  for (const Crowd& c : crowds) {
    ASSERT_TRUE(wait_for([&] { return server_->connections() == 0; })) << c.what;
    std::vector<std::unique_ptr<RawConn>> crowd;
    for (size_t i = 0; i < kCap + 4; ++i) {
      crowd.push_back(std::make_unique<RawConn>(server_->port()));
      ASSERT_TRUE(crowd.back()->ok()) << c.what;
      crowd.back()->send(c.send);  // a connection pushed out already may refuse it
    }
    EXPECT_TRUE(wait_for([&] { return server_->connections() >= c.holds; })) << c.what << ": " << server_->connections() << " open";
    for (int round = 0; round < 3; ++round) {
      RawConn page(server_->port());
      ASSERT_TRUE(page.send(call_head(true, 2) + "{}")) << c.what;
      EXPECT_EQ(page.response(), std::make_pair(200, std::string("{\"ok\":null}"))) << c.what << " #" << round;
    }
    EXPECT_LE(server_->body_bytes(), kBodyTotal) << c.what;
    EXPECT_LE(server_->streams(), kStreams) << c.what;
  }
}

// A keyless crowd never comes to "100 Continue" or to having its body read:
// it is answered on its header.
TEST_F(ShellRoutesTest, AKeylessCallIsRefusedOnItsHeader) {
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no key, body announced", call_head(false, 1000), 403, "forbidden: missing or wrong key"},
      {"no key, 100-continue", call_head(false, 1000, "Expect: 100-continue\r\n"), 403,
       "forbidden: missing or wrong key"},
      {"wrong key", call_head(false, 1000, "X-Tessaron-Key: " + std::string(32, '0') + "\r\n"), 403,
       "forbidden: missing or wrong key"},
      {"foreign Origin", call_head(true, 1000, "Origin: http://evil.example\r\n"), 403,
       "forbidden: cross-origin request"},
      {"unknown POST target", "POST /nowhere HTTP/1.1\r\n" + host() + "Content-Length: 1000\r\n\r\n", 404,
       "request refused (404)"},
      {"another method", "PUT /index.html HTTP/1.1\r\n" + host() + "Content-Length: 1000\r\n\r\n", 404,
       "request refused (404)"},
  };
  for (const Case& c : cases) {
    RawConn conn(server_->port());
    ASSERT_TRUE(conn.send(c.request));
    EXPECT_EQ(conn.response(), std::make_pair(c.status, c.body)) << c.what;
    EXPECT_TRUE(conn.closed_within(3000)) << c.what;
    EXPECT_EQ(server_->body_bytes(), 0u) << c.what;
  }
}

}  // namespace
