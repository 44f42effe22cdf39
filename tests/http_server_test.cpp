// The HTTP transport alone: deadlines, keep-alive, the connection cap,
// answers from other threads and event streams.
#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "support/raw_http.h"

namespace {

using platform::http::Exchange;
using platform::http::Limits;
using platform::http::Request;
using platform::http::Response;
using platform::http::Server;
using testing_support::RawConn;
using std::chrono::milliseconds;

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

// Waits (3 s at most) until the server holds `n` connections.
bool wait_connections(const Server& server, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (server.connections() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A server that answers "path body-size" at once, or later from another
// thread for /later, and opens an event stream for /stream.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(Limits limits) {
    auto bound = Server::bind(0, 1, limits);
    ASSERT_TRUE(bound) << bound.error();
    server = std::move(*bound);
    server->start([this](Request req, Exchange ex) {
      if (req.path == "/later") {
        std::thread([ex] { ex.respond(Response{.body = "later"}); }).detach();
      } else if (req.path == "/later-big") {
        // More than the socket takes at once: the I/O thread writes the rest.
        std::thread([ex] { ex.respond(Response{.body = std::string(8 << 20, 'b')}); }).detach();
      } else if (req.path == "/relay") {
        // A broadcast here, on the I/O thread, then one by a thread this
        // request hands over to: they arrive in that order.
        server->broadcast(platform::http::sse_frame("relay", "first"));
        std::thread([this] { server->broadcast(platform::http::sse_frame("relay", "second")); }).join();
        ex.respond(Response{.body = "relayed"});
      } else if (req.path == "/stream") {
        ex.open_stream(Response{}, [] { return platform::http::sse_frame("hello", "1"); }, [] {});
      } else {
        std::string size = req.body_too_large ? "too large" : std::to_string(req.body.size());
        ex.respond(Response{.status = req.body_too_large ? 413 : 200, .body = req.path + " " + size});
      }
    });
  }
  Limits small() {
    Limits l;
    l.header_deadline = milliseconds(150);
    l.idle = milliseconds(150);
    l.max_body = 1000;
    return l;
  }
  std::unique_ptr<Server> server;
};

TEST_F(HttpServerTest, AnswersOnOneKeepAliveConnectionInTurn) {
  start(Limits{});
  RawConn c(server->port());
  ASSERT_TRUE(c.send(kGet + "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(c.response(), std::make_pair(200, std::string("/a 0")));
  EXPECT_EQ(c.response(), std::make_pair(200, std::string("/b 3")));
  ASSERT_TRUE(c.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.response(), std::make_pair(200, std::string("later")));
}

// An answer written by another thread hands the connection back to the I/O
// thread whichever comes first: the next request, or the answer.
TEST_F(HttpServerTest, AnswersFromOtherThreadsKeepTheConnectionGoing) {
  start(Limits{});
  const std::string later = "GET /later HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string big = "GET /later-big HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> rounds;  // requests sent together, after the answers before
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {"one after another", {{later}, {later}, {kGet}}, {"later", "later", "/a 0"}},
      {"the next request before the answer", {{later, kGet, later}}, {"later", "/a 0", "later"}},
      {"an answer larger than the socket takes", {{big}, {later}}, {std::string(8 << 20, 'b'), "later"}},
  };
  for (const auto& c : cases) {
    RawConn conn(server->port());
    size_t answered = 0;
    for (const auto& round : c.rounds) {
      std::string bytes;
      for (const auto& r : round) bytes += r;
      ASSERT_TRUE(conn.send(bytes)) << c.what;
      for (size_t i = 0; i < round.size(); ++i, ++answered) {
        EXPECT_EQ(conn.response(), std::make_pair(200, c.bodies[answered])) << c.what << " #" << answered;
      }
    }
    EXPECT_EQ(answered, c.bodies.size()) << c.what;
    EXPECT_FALSE(conn.closed_within(20)) << c.what;
  }
}

TEST_F(HttpServerTest, SlowOrIdleClientsAreClosed) {
  start(small());
  struct Case {
    const char* what;
    std::string send;
  };
  const std::vector<Case> cases = {
      {"nothing sent", ""},
      {"half a header", "GET /a HTTP/1.1\r\nHo"},
      {"idle after an answer", kGet},
      {"idle after an answer from another thread", "GET /later HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(server->port());
    ASSERT_TRUE(conn.send(c.send));
    EXPECT_TRUE(conn.closed_within(3000)) << c.what;
  }
  // A header trickling in byte by byte meets the same deadline.
  RawConn trickle(server->port());
  bool closed = false;
  for (char ch : std::string("GET /a HTTP/1.1\r\nX-Slow: ") + std::string(200, 'x')) {
    if (!trickle.send(std::string(1, ch)) || trickle.closed_within(5)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, WhatIsNotHttpGetsAPlainRefusal) {
  Limits limits;
  limits.max_header = 512;
  start(limits);
  const std::vector<std::tuple<const char*, std::string, int, std::string>> cases = {
      {"not HTTP", "HELLO\r\n\r\n", 400, "malformed request"},
      {"bad header line", "GET /a HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "malformed request"},
      {"header over the limit", "GET /a HTTP/1.1\r\nX: " + std::string(600, 'x') + "\r\n\r\n", 431,
       "request header too large"},
  };
  for (const auto& [what, bytes, status, text] : cases) {
    RawConn c(server->port());
    ASSERT_TRUE(c.send(bytes));
    EXPECT_EQ(c.response(), std::make_pair(status, text)) << what;
    EXPECT_TRUE(c.closed_within(3000)) << what;
  }
}

TEST_F(HttpServerTest, BodiesOverTheLimitAreAnsweredNotRead) {
  start(small());
  RawConn c(server->port());
  ASSERT_TRUE(c.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a')));
  EXPECT_EQ(c.response(), std::make_pair(413, std::string("/big too large")));
  EXPECT_TRUE(c.closed_within(3000));
  RawConn chunked(server->port());
  ASSERT_TRUE(chunked.send("POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                           std::string(2000, 'a') + "\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.response(), std::make_pair(413, std::string("/big too large")));
}

// At the cap a newcomer pushes out the connection that has waited longest
// for a whole request header, whether it sends nothing or trickles a
// header; connections busy with an event stream are never pushed out.
TEST_F(HttpServerTest, TheCapPushesOutTheConnectionWaitingLongest) {
  Limits limits;
  limits.max_connections = 3;
  start(limits);
  struct Case {
    const char* what;
    std::string first;  // what each of the three sends before the newcomer comes
  };
  for (const Case& c : {Case{"idle after an answer", kGet}, Case{"header trickling in", "GET /a HTTP/1.1\r\nHo"}}) {
    ASSERT_TRUE(wait_connections(*server, 0)) << c.what;
    std::vector<std::unique_ptr<RawConn>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<RawConn>(server->port()));
      ASSERT_TRUE(waiting.back()->send(c.first)) << c.what;
      if (c.first == kGet) {
        ASSERT_EQ(waiting.back()->response().first, 200) << c.what;
      }
      ASSERT_TRUE(wait_connections(*server, static_cast<size_t>(i + 1))) << c.what;
    }
    RawConn newcomer(server->port());
    ASSERT_TRUE(newcomer.send(kGet)) << c.what;
    EXPECT_EQ(newcomer.response().first, 200) << c.what;
    EXPECT_TRUE(waiting[0]->closed_within(3000)) << c.what;
    EXPECT_FALSE(waiting[2]->closed_within(50)) << c.what;
  }
  // Every place taken by an event stream: the newcomer is refused.
  ASSERT_TRUE(wait_connections(*server, 0));
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawConn>(server->port()));
    ASSERT_TRUE(busy.back()->send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    busy.back()->read_until("event: hello", 3000);
  }
  ASSERT_TRUE(wait_connections(*server, 3));
  RawConn refused(server->port());
  EXPECT_TRUE(refused.closed_within(3000));
  EXPECT_FALSE(busy[0]->closed_within(50));
}

TEST_F(HttpServerTest, StreamsGetEveryBroadcastUntilTheyClose) {
  start(Limits{});
  RawConn a(server->port()), b(server->port());
  ASSERT_TRUE(a.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(a.read_until("event: hello\ndata: 1\n\n", 3000).find("Content-Type: text/event-stream"), std::string::npos);
  b.read_until("event: hello", 3000);
  server->broadcast(platform::http::sse_frame("tick", "a\nb"));
  EXPECT_NE(a.read_until("event: tick\ndata: a\ndata: b\n\n", 3000).find("event: tick\ndata: a\ndata: b\n\n"),
            std::string::npos);
  EXPECT_NE(b.read_until("event: tick", 3000).find("event: tick"), std::string::npos);
  server->stop();
  EXPECT_TRUE(a.closed_within(3000));
}

TEST_F(HttpServerTest, BroadcastsArriveInTheOrderTheyWereMadeWhicheverThreadMakesThem) {
  start(Limits{});
  RawConn stream(server->port()), caller(server->port());
  ASSERT_TRUE(stream.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  stream.read_until("event: hello", 3000);
  ASSERT_TRUE(caller.send("GET /relay HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(caller.response(), std::make_pair(200, std::string("relayed")));
  const std::string got = stream.read_until("data: second\n\n", 3000);
  const size_t first = got.find("data: first");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_LT(first, got.find("data: second")) << got;
}

}  // namespace
