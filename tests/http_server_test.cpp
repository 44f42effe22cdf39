// The HTTP transport alone: deadlines, keep-alive, framing, the judge, the
// connection, stream and body caps, answers from other threads and event streams.
#include "platform/shell/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "support/exe.h"
#include "support/raw_http.h"
#include "support/sim_env.h"

namespace {

using platform::http::Exchange;
using platform::http::Limits;
using platform::http::Request;
using platform::http::Response;
using platform::http::Judge;
using platform::http::Server;
using platform::http::Verdict;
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
  void start(Limits limits, Judge judge = {}) {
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
      } else if (req.path == "/huge") {
        ex.respond(Response{.body = std::string(8 << 20, 'h')});
      } else if (req.path == "/cookie") {
        ex.respond(Response{.body = "cookie: " + req.header("Cookie")});
      } else if (req.path == "/held") {
        // Answered by the test, or never; known by its query.
        std::lock_guard<std::mutex> g(held_mu);
        held.insert_or_assign(req.query, ex);
      } else {
        std::string size = req.body_too_large ? "too large" : std::to_string(req.body.size());
        ex.respond(Response{.status = req.body_too_large ? 413 : 200, .body = req.path + " " + size});
      }
    }, std::move(judge));
  }
  Limits small() {
    Limits l;
    l.header_deadline = milliseconds(150);
    l.idle = milliseconds(150);
    l.max_body = 1000;
    return l;
  }
  // How many requests for /held came.
  size_t held_count() {
    std::lock_guard<std::mutex> g(held_mu);
    return held.size();
  }
  // The exchange of /held?`query`.
  Exchange held_exchange(const std::string& query) {
    std::lock_guard<std::mutex> g(held_mu);
    return held.at(query);
  }
  std::unique_ptr<Server> server;
  std::mutex held_mu;
  std::map<std::string, Exchange> held;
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

// The thread that answered may let go of the exchange after the server is
// gone: the connection it held is closed then without touching freed memory.
TEST(HttpServerLifetimeTest, AnExchangeOutlivingItsServerIsReleasedSafely) {
  auto bound = Server::bind(0, 1, Limits{});
  ASSERT_TRUE(bound) << bound.error();
  std::unique_ptr<Server> server = std::move(*bound);
  std::promise<Exchange> kept;
  server->start([&kept](Request, Exchange ex) { kept.set_value(std::move(ex)); });
  RawConn c(server->port());
  ASSERT_TRUE(c.send(kGet));
  auto ex = std::make_unique<Exchange>(kept.get_future().get());
  ex->respond(Response{.body = "kept"});
  EXPECT_EQ(c.response(), std::make_pair(200, std::string("kept")));
  server->stop(milliseconds(10));  // the connection is held: no use waiting for it to drain
  server.reset();
  ex.reset();  // the last hold on the connection, its socket and its timer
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

// A head's Cookie fields never reach the handler and count only toward
// their own bound: on a connection's first request (read as it is
// accepted, or as it comes), or on one sent after another's body.
TEST_F(HttpServerTest, CookieFieldsAreDroppedAndCountOnlyTowardTheirOwnBound) {
  Limits limits;
  limits.max_header = 512;
  limits.max_cookie_header = 4000;
  start(limits);
  const std::string cookie = "Cookie: a=" + std::string(3000, 'c') + "\r\n";
  const std::string get = "GET /cookie HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string first;  // sent as the connection opens
    std::string then;   // sent once the first answer came
    std::vector<std::pair<int, std::string>> answers;
  };
  const Case cases[] = {
      {"past the header's bound", get + cookie + cookie.substr(0, 900) + "\r\n\r\n", "", {{200, "cookie: "}}},
      {"sent after the connection's first answer", kGet, get + cookie + "\r\n", {{200, "/a 0"}, {200, "cookie: "}}},
      {"sent with a body before it",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + get + cookie + "\r\n" + get + cookie + "\r\n",
       "",
       {{200, "/b 3"}, {200, "cookie: "}, {200, "cookie: "}}},
      {"past their own bound", get + cookie + cookie + "\r\n", "", {{431, "request header too large"}}},
      {"the rest past the header's bound", get + cookie + "X: " + std::string(600, 'x') + "\r\n\r\n", "",
       {{431, "request header too large"}}},
  };
  for (const Case& c : cases) {
    RawConn conn(server->port());
    ASSERT_TRUE(conn.send(c.first)) << c.what;
    EXPECT_EQ(conn.response(), c.answers[0]) << c.what;
    if (!c.then.empty()) {
      ASSERT_TRUE(conn.send(c.then)) << c.what;
    }
    for (size_t i = 1; i < c.answers.size(); ++i) {
      EXPECT_EQ(conn.response(), c.answers[i]) << c.what << " " << i;
    }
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
// on its client, whether it sends nothing, trickles a header or a body,
// waits after "100 Continue", does not read its answer or lingers after a
// refusal; connections busy with an event stream are never pushed out.
TEST_F(HttpServerTest, TheCapPushesOutTheConnectionWaitingLongest) {
  Limits limits;
  limits.max_connections = 3;
  limits.linger = std::chrono::seconds(60);  // only the newcomer ends a linger here
  start(limits);
  struct Case {
    const char* what;
    std::string first;  // what each of the three sends before the newcomer comes
    std::string seen;   // what the client reads once the server has taken it in
    size_t reserves;    // or the body bytes it reserves then
    bool half_closed;   // the server stopped sending already: only a reset tells it is gone
  };
  const Case cases[] = {
      {"idle after an answer", kGet, "/a 0", 0, false},
      {"header trickling in", "GET /a HTTP/1.1\r\nHo", "", 0, false},
      {"body trickling in", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", "", 10, false},
      {"waiting after 100 Continue",
       "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "100 Continue\r\n\r\n",
       10, false},
      {"an answer not read", "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", 0, false},
      {"lingering after a refusal", "HELLO\r\n\r\n", "malformed request", 0, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(wait_connections(*server, 0)) << c.what;
    std::vector<std::unique_ptr<RawConn>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<RawConn>(server->port()));
      ASSERT_TRUE(waiting.back()->send(c.first)) << c.what;
      if (!c.seen.empty()) {
        // A net only: the wait ends when the server has taken the request
        // in. Making and starting the 8 MiB answer took over 3 s under the
        // thread sanitizer beside load (0.5 to 0.9 s with less load).
        ASSERT_NE(waiting.back()->read_until(c.seen, 30000).find(c.seen), std::string::npos) << c.what;
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (server->body_bytes() < c.reserves * (i + 1) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      ASSERT_EQ(server->body_bytes(), c.reserves * (i + 1)) << c.what;
      ASSERT_TRUE(wait_connections(*server, static_cast<size_t>(i + 1))) << c.what;
    }
    RawConn newcomer(server->port());
    ASSERT_TRUE(newcomer.send(kGet)) << c.what;
    EXPECT_EQ(newcomer.response().first, 200) << c.what;
    auto gone = [&](RawConn& conn, int ms) { return c.half_closed ? conn.reset_within(ms) : conn.closed_within(ms); };
    EXPECT_TRUE(gone(*waiting[0], 3000)) << c.what;
    EXPECT_FALSE(gone(*waiting[2], 50)) << c.what;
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

// The frames of a chunked event stream as the client reads them: the chunks'
// data joined, from the first chunk on.
std::string stream_payload(const std::string& raw) {
  std::string out;
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  while (true) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) break;
    const size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0 || eol + 2 + size > raw.size()) break;
    out += raw.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

// Runs `fn` on the I/O thread and waits until it has run: the broadcasts it
// makes are sent in one go once it returns, so the first one is being
// written while the others queue behind it.
void on_io_thread(Server& server, std::function<void()> fn) {
  std::promise<void> ran;
  server.after(milliseconds(0), [&] {
    fn();
    ran.set_value();
  });
  ran.get_future().wait();
}

// A snapshot that a stream has not begun to send is dropped for a newer
// one, which follows the frames made before it; the other frames keep
// their order, and a snapshot being written is sent.
TEST_F(HttpServerTest, ANewerSnapshotReplacesAnUnsentOne) {
  start(Limits{});
  RawConn stream(server->port());
  ASSERT_TRUE(stream.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  stream.read_until("event: hello\ndata: 1\n\n", 3000);
  using platform::http::FrameKind;
  using platform::http::sse_frame;
  on_io_thread(*server, [&] {
    server->broadcast(sse_frame("state", "0"), FrameKind::Snapshot);
    server->broadcast(sse_frame("tick", "1"));
    server->broadcast(sse_frame("state", "1"), FrameKind::Snapshot);
    server->broadcast(sse_frame("tick", "2"));
    server->broadcast(sse_frame("state", "2"), FrameKind::Snapshot);
    server->broadcast(sse_frame("state", "3"), FrameKind::Snapshot);
    server->broadcast(sse_frame("tick", "3"));
  });
  const std::string sent = stream_payload(stream.read_until("event: tick\ndata: 3\n\n", 3000));
  EXPECT_EQ(sent,
            "event: hello\ndata: 1\n\n"
            "event: state\ndata: 0\n\n"
            "event: tick\ndata: 1\n\n"
            "event: tick\ndata: 2\n\n"
            "event: state\ndata: 3\n\n"
            "event: tick\ndata: 3\n\n");
}

// A stream still writing when the server stops sends the frames it holds
// behind that write (a page's last state among them), then ends as a
// chunked stream ends, and closes.
TEST_F(HttpServerTest, StoppingEndsAStreamAfterTheFramesItHolds) {
  Limits limits;
  limits.stream_backlog = 64 << 20;
  start(limits);
  RawConn stream(server->port(), 4096);
  ASSERT_TRUE(stream.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  stream.read_until("event: hello\ndata: 1\n\n", 3000);
  // More than the sockets take while nobody reads: its write is still
  // going when the stop comes, and the last state waits behind it.
  const std::string big(8 << 20, 'b');
  using platform::http::FrameKind;
  using platform::http::sse_frame;
  server->broadcast(sse_frame("big", big));
  server->broadcast(sse_frame("state", "last"), FrameKind::Snapshot);
  std::thread stopper([this] { server->stop(std::chrono::seconds(10)); });
  // The stop has begun once the listening socket is closed.
  while (RawConn(server->port()).ok()) std::this_thread::yield();
  const std::string got = stream.read_until("0\r\n\r\n", 10000);
  EXPECT_TRUE(stream.closed_within(3000));
  stopper.join();
  const auto tail = [](const std::string& text) { return text.substr(text.size() - std::min<size_t>(text.size(), 48)); };
  const std::string sent = stream_payload(got);
  const std::string wanted = "event: hello\ndata: 1\n\nevent: big\ndata: " + big + "\n\nevent: state\ndata: last\n\n";
  EXPECT_TRUE(sent == wanted) << sent.size() << " bytes of " << wanted.size() << ", ending \"" << tail(sent) << '"';
  EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << tail(got);
}

// Streams that never read hold at most stream_backlog bytes each of the
// frames they have not sent; a frame past that closes them, while a stream
// that reads gets every frame.
TEST_F(HttpServerTest, StreamsThatDoNotReadAreClosedPastTheirBacklog) {
  Limits limits;
  limits.stream_backlog = 64 << 10;
  start(limits);
  const std::string open = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawConn>(server->port(), 4096));
    ASSERT_TRUE(silent.back()->send(open));
    ASSERT_NE(silent.back()->read_until("event: hello", 3000).find("event: hello"), std::string::npos);
  }
  RawConn reader(server->port());
  ASSERT_TRUE(reader.send(open));
  reader.read_until("event: hello", 3000);
  ASSERT_EQ(server->streams(), 4u);

  // 1 KiB frames in batches the reader takes in turn, until the silent
  // streams are closed (their sockets take a few MiB first).
  const std::string pad(1000, 'p');
  size_t frames = 0;
  size_t most_held = 0;
  while (server->streams() > 1 && frames < 64 * 1024) {
    for (int i = 0; i < 16; ++i) server->broadcast(platform::http::sse_frame("tick", std::to_string(++frames) + pad));
    on_io_thread(*server, [&] { most_held = std::max(most_held, server->stream_backlog_bytes()); });
    const std::string last = "data: " + std::to_string(frames) + pad + "\n\n";
    ASSERT_NE(reader.read_until(last, 5000).find(last), std::string::npos) << frames;
  }
  EXPECT_EQ(server->streams(), 1u);
  EXPECT_GE(most_held, limits.stream_backlog / 2);  // the silent streams did hold frames
  EXPECT_LE(most_held, 4 * limits.stream_backlog);
  for (auto& s : silent) EXPECT_TRUE(s->closed_within(5000));

  // A frame larger than the backlog alone still goes to a stream that
  // holds nothing.
  const std::string big(2 * limits.stream_backlog, 'b');
  server->broadcast(platform::http::sse_frame("big", big));
  const std::string got = stream_payload(reader.read_until(big + "\n\n", 5000));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), static_cast<std::ptrdiff_t>(3 * frames + 3 + 3)) << "every frame";
  EXPECT_NE(got.find("event: big\ndata: " + big + "\n\n"), std::string::npos);
  EXPECT_FALSE(reader.closed_within(20));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (server->stream_backlog_bytes() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(server->stream_backlog_bytes(), 0u);
}

// A Transfer-Encoding is framed only when its last coding is "chunked"
// (RFC 9112, 6.3); anything else would let the body be read as a request.
TEST_F(HttpServerTest, TransferEncodingMustEndWithChunked) {
  start(Limits{});
  const std::string chunked_body = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string coding_lines;  // the Transfer-Encoding header lines
    int status;
    std::string body;
    bool closed;
  };
  const std::string refused = "malformed request: Transfer-Encoding must end with chunked";
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked", 200, "/t 5", false},
      {"any case", "Transfer-Encoding: Chunked", 200, "/t 5", false},
      {"chunked after another coding line", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked", 200, "/t 5",
       false},
      {"chunked, identity", "Transfer-Encoding: chunked, identity", 400, refused, true},
      {"xchunked", "Transfer-Encoding: xchunked", 400, refused, true},
      {"identity", "Transfer-Encoding: identity", 400, refused, true},
      {"chunked twice", "Transfer-Encoding: chunked, chunked", 400, refused, true},
      {"empty", "Transfer-Encoding: ", 400, refused, true},
      {"with a length", "Content-Length: 5\r\nTransfer-Encoding: chunked", 400, "malformed request", true},
  };
  for (const Case& c : cases) {
    RawConn conn(server->port());
    ASSERT_TRUE(conn.send("POST /t HTTP/1.1\r\nHost: x\r\n" + c.coding_lines + chunked_body + kGet));
    EXPECT_EQ(conn.response(), std::make_pair(c.status, c.body)) << c.what;
    if (c.closed) {
      EXPECT_TRUE(conn.closed_within(3000)) << c.what;
    } else {
      EXPECT_EQ(conn.response(), std::make_pair(200, std::string("/a 0"))) << c.what;
      EXPECT_FALSE(conn.closed_within(20)) << c.what;
    }
  }
}

// A chunked body is framed by lines Beast keeps in the read buffer until
// they end: a size line with its extensions, the trailers. The buffer holds
// at most max_header, so a line that never ends stops being read; it and a
// malformed size or extension are answered 400 and the connection closes.
TEST_F(HttpServerTest, ChunkedFramingIsBoundedAndMalformedFramingIsRefused) {
  Limits limits;
  limits.max_header = 1024;  // the read buffer's bound too
  start(limits);
  struct Case {
    const char* what;
    std::string framing;  // after the header
    char filler;          // then sent over and over ('\0': nothing more)
    int status;
    std::string body;
  };
  const std::string too_long = "malformed request: chunk size line too long";
  const std::string bad_size = "malformed request: bad chunk size";
  const std::string bad_extension = "malformed request: bad chunk extension";
  const Case cases[] = {
      {"a size line that never ends", "1", '0', 400, too_long},
      {"an extension that never ends", "1;", 'a', 400, too_long},
      {"a trailer that never ends", "5\r\nhello\r\n0\r\nX-T: ", 't', 400, "malformed request: trailer too long"},
      {"17 hex digits", "10000000000000000\r\n", '\0', 400, bad_size},
      {"-1", "-1\r\n", '\0', 400, bad_size},
      {"no size, an extension", ";a\r\nx\r\n0\r\n\r\n", '\0', 400, bad_size},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", '\0', 400, bad_size},
      {"a space after the size", "2 \r\nab\r\n0\r\n\r\n", '\0', 400, bad_extension},
      {"a bare ;", "1;\r\na\r\n0\r\n\r\n", '\0', 400, bad_extension},
      {"16 hex digits: a size over the body limit", "ffffffffffffffff\r\n", '\0', 413, "/t too large"},
      {"an extension and a trailer", "5;name=\"v\" ; x\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", '\0', 200, "/t 5"},
  };
  // What the client can push before the answer: the 1 KiB buffer and what
  // the two sockets hold between (a few hundred KiB with a 64 KiB sender).
  const size_t bound = 1 << 20;
  for (const Case& c : cases) {
    RawConn conn(server->port());
    const std::string head = "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const size_t sent = conn.push_until_answer(head + c.framing, c.filler, 8 * bound);
    EXPECT_LE(sent, bound) << c.what;
    EXPECT_EQ(conn.response(), std::make_pair(c.status, c.body)) << c.what;
    EXPECT_EQ(server->body_bytes(), 0u) << c.what;
    if (c.status != 200) {
      EXPECT_TRUE(conn.closed_within(3000)) << c.what;
    }
  }
}

// Stopping: no request the server has begun to read or handed to its
// handler goes unanswered. One being read is read on, one with the handler
// gets its answer, or `unanswered` when the grace is over; a kept-alive
// connection whose next request has come is served; each connection closes
// after its answer. A connection with no request under way closes at once.
TEST_F(HttpServerTest, StoppingAnswersEveryRequestUnderWay) {
  std::atomic<int> judged{0};
  start(Limits{}, [&judged](const Request&) {
    ++judged;
    return Verdict{.trusted = true, .takes_body = true};
  });
  RawConn idle(server->port());  // answered, then silent
  ASSERT_TRUE(idle.send(kGet));
  ASSERT_EQ(idle.response(), std::make_pair(200, std::string("/a 0")));
  RawConn next(server->port());  // answered, then its next request before the stop
  ASSERT_TRUE(next.send(kGet));
  ASSERT_EQ(next.response(), std::make_pair(200, std::string("/a 0")));
  RawConn body(server->port());  // its header judged, its body still on its way
  ASSERT_TRUE(body.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na"));
  RawConn later(server->port());  // answered by the handler after the stop began
  ASSERT_TRUE(later.send("GET /held?later HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConn never(server->port());  // never answered by the handler
  ASSERT_TRUE(never.send("GET /held?never HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (judged < 5 || held_count() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the requests were not all read";
    std::this_thread::yield();
  }
  ASSERT_TRUE(next.send(kGet));
  // Opened last, it is the last the stop reaches: once it is closed, the
  // stop has reached every connection.
  RawConn last(server->port());
  ASSERT_TRUE(wait_connections(*server, 6));

  auto stopped = std::async(std::launch::async, [this] {
    server->stop(milliseconds(300), Response{.status = 503, .body = "going"});
  });
  EXPECT_TRUE(last.closed_within(3000));
  EXPECT_TRUE(idle.closed_within(3000));
  EXPECT_FALSE(RawConn(server->port()).ok());  // nothing new comes in

  ASSERT_TRUE(body.send("bc"));
  held_exchange("later").respond(Response{.body = "later"});
  struct Case {
    const char* what;
    RawConn& conn;
    std::pair<int, std::string> answer;
  };
  const Case cases[] = {
      {"the next request on a kept-alive connection", next, {200, "/a 0"}},
      {"a body on its way", body, {200, "/b 3"}},
      {"answered by the handler meanwhile", later, {200, "later"}},
      {"not answered within the grace", never, {503, "going"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.conn.response(), c.answer) << c.what;
    EXPECT_TRUE(c.conn.closed_within(3000)) << c.what;
  }
  stopped.get();
}

// The judge sees the header before any body is read or "100 Continue" is
// sent; what it refuses is answered at once and the connection closes. A
// body sent to a route that takes none is not read.
TEST_F(HttpServerTest, TheJudgeSeesTheHeaderBeforeTheBody) {
  Limits limits;
  limits.linger = std::chrono::seconds(60);  // the client's close ends it
  start(limits, [](const Request& head) {
    Verdict v;
    if (head.path == "/refused") v.refusal = Response{.status = 403, .body = "no"};
    v.takes_body = head.method == "POST";
    return v;
  });
  struct Case {
    const char* what;
    std::string request;
    std::string answer;  // everything the client reads, up to the close
  };
  const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
  const Case cases[] = {
      {"refused, with a body announced", "POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab", no},
      {"refused, waiting for 100 Continue",
       "POST /refused HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", no},
      {"refused, no body", "GET /refused HTTP/1.1\r\nHost: x\r\n\r\n", no},
      {"a body where none is taken", "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 12\r\nConnection: close\r\n\r\n/a too "
       "large"},
  };
  for (const Case& c : cases) {
    RawConn conn(server->port());
    ASSERT_TRUE(conn.send(c.request));
    EXPECT_EQ(conn.read_until(c.answer, 3000), c.answer) << c.what;
    EXPECT_TRUE(conn.closed_within(3000)) << c.what;
  }
  // The server lingers for the client's close, not for its minute.
  EXPECT_TRUE(wait_connections(*server, 0));
  // Admitted: "100 Continue", then the answer.
  RawConn admitted(server->port());
  ASSERT_TRUE(admitted.send("POST /b HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(admitted.response(), std::make_pair(100, std::string()));
  ASSERT_TRUE(admitted.send("abc"));
  EXPECT_EQ(admitted.response(), std::make_pair(200, std::string("/b 3")));
}

// A newcomer at the cap pushes out connections whose last request the judge
// did not trust before any trusted one, even one waiting longer; an
// untrusted newcomer never pushes out a trusted one.
TEST_F(HttpServerTest, UntrustedConnectionsMakeWayFirst) {
  Limits limits;
  limits.max_connections = 3;
  start(limits, [](const Request& head) {
    return Verdict{.trusted = head.has_header("X-Trusted"), .takes_body = true};
  });
  RawConn trusted(server->port());
  ASSERT_TRUE(trusted.send("GET /a HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\n\r\n"));
  ASSERT_EQ(trusted.response().first, 200);
  std::vector<std::unique_ptr<RawConn>> untrusted;
  for (int i = 0; i < 2; ++i) {
    untrusted.push_back(std::make_unique<RawConn>(server->port()));
    ASSERT_TRUE(untrusted.back()->send(kGet));
    ASSERT_EQ(untrusted.back()->response().first, 200);
  }
  ASSERT_TRUE(wait_connections(*server, 3));
  const std::string trusted_get = "GET /a HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\n\r\n";
  RawConn newcomer(server->port());
  ASSERT_TRUE(newcomer.send(trusted_get));
  EXPECT_EQ(newcomer.response().first, 200);
  EXPECT_TRUE(untrusted[0]->closed_within(3000));
  EXPECT_FALSE(trusted.closed_within(50));
  RawConn second(server->port());
  ASSERT_TRUE(second.send(trusted_get));
  EXPECT_EQ(second.response().first, 200);
  EXPECT_TRUE(untrusted[1]->closed_within(3000));
  // Only trusted ones left: an untrusted newcomer is refused (its header,
  // sent before the server takes the connection, is judged first); a
  // trusted one pushes out the one waiting longest.
  std::unique_ptr<RawConn> third;
  on_io_thread(*server, [&] {
    third = std::make_unique<RawConn>(server->port());
    ASSERT_TRUE(third->send(kGet));
  });
  EXPECT_EQ(third->response().first, 0);
  EXPECT_TRUE(third->closed_within(3000));
  EXPECT_FALSE(trusted.closed_within(50));
  RawConn fourth(server->port());
  ASSERT_TRUE(fourth.send(trusted_get));
  EXPECT_EQ(fourth.response().first, 200);
  EXPECT_TRUE(trusted.closed_within(3000));
}

// A connection that has just opened is not judged yet: within its grace it
// makes way for a trusted newcomer after every judged one, trusted or not (a
// call is not pushed out before its header could be read); past its grace
// without a header it counts as untrusted (sending nothing earns no place
// before the trusted); and new connections make way for each other, oldest
// first (a flood of them still lets newcomers in).
TEST_F(HttpServerTest, ANewConnectionMakesWayLastOnlyWithinItsGrace) {
  const std::string trusted_get = "GET /a HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\n\r\n";
  struct Case {
    const char* what;
    milliseconds grace;
    int trusted;  // idle connections after a trusted request, opened first
    int silent;   // connections that send nothing, opened next
    int gone;     // which of them a trusted newcomer pushes out, in the order opened
  };
  const Case cases[] = {
      {"within its grace, after the trusted ones", std::chrono::minutes(10), 2, 1, 0},
      {"past its grace, before the trusted ones", milliseconds(0), 2, 1, 2},
      {"all new: the oldest", std::chrono::minutes(10), 0, 3, 0},
  };
  for (const Case& c : cases) {
    Limits limits;
    limits.max_connections = 3;
    limits.first_header_grace = c.grace;
    start(limits, [](const Request& head) {
      return Verdict{.trusted = head.has_header("X-Trusted"), .takes_body = true};
    });
    std::vector<std::unique_ptr<RawConn>> open;
    for (int i = 0; i < c.trusted + c.silent; ++i) {
      open.push_back(std::make_unique<RawConn>(server->port()));
      if (i < c.trusted) {
        ASSERT_TRUE(open.back()->send(trusted_get)) << c.what;
        ASSERT_EQ(open.back()->response().first, 200) << c.what;
      }
      ASSERT_TRUE(wait_connections(*server, static_cast<size_t>(i + 1))) << c.what;
    }
    RawConn newcomer(server->port());
    ASSERT_TRUE(newcomer.send(trusted_get)) << c.what;
    EXPECT_EQ(newcomer.response().first, 200) << c.what;
    EXPECT_TRUE(open[c.gone]->closed_within(3000)) << c.what;
    for (int i = 0; i < c.trusted + c.silent; ++i) {
      if (i != c.gone) {
        EXPECT_FALSE(open[i]->closed_within(20)) << c.what << ": #" << i;
      }
    }
  }
  // And after untrusted ones waiting for less time.
  {
    Limits limits;
    limits.max_connections = 3;
    limits.first_header_grace = std::chrono::minutes(10);
    start(limits, [](const Request& head) {
      return Verdict{.trusted = head.has_header("X-Trusted"), .takes_body = true};
    });
    RawConn silent(server->port());
    ASSERT_TRUE(wait_connections(*server, 1));
    std::vector<std::unique_ptr<RawConn>> untrusted;
    for (int i = 0; i < 2; ++i) {
      untrusted.push_back(std::make_unique<RawConn>(server->port()));
      ASSERT_TRUE(untrusted.back()->send(kGet));
      ASSERT_EQ(untrusted.back()->response().first, 200);
    }
    RawConn newcomer(server->port());
    ASSERT_TRUE(newcomer.send(trusted_get));
    EXPECT_EQ(newcomer.response().first, 200);
    EXPECT_TRUE(untrusted[0]->closed_within(3000));
    EXPECT_FALSE(silent.closed_within(20));
    EXPECT_FALSE(untrusted[1]->closed_within(20));
  }
}

// A newcomer that is not trusted does not push out a connection within its
// grace: it waits, and no other is accepted meanwhile, until a place is free,
// or it sends a trusted header.
TEST_F(HttpServerTest, ANewcomerWithoutTrustWaitsWhileOnlyNewConnectionsCouldMakeWay) {
  const std::string trusted_get = "GET /a HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\n\r\n";
  Limits limits;
  limits.max_connections = 3;
  limits.first_header_grace = std::chrono::minutes(10);
  start(limits, [](const Request& head) {
    return Verdict{.trusted = head.has_header("X-Trusted"), .takes_body = true};
  });
  std::vector<std::unique_ptr<RawConn>> silent;
  for (size_t i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawConn>(server->port()));
    ASSERT_TRUE(wait_connections(*server, i + 1));
  }
  // Untrusted: held while the silent ones hold every place.
  RawConn untrusted(server->port());
  ASSERT_TRUE(untrusted.send(kGet));
  EXPECT_EQ(untrusted.response(200).first, 0);
  for (const auto& s : silent) EXPECT_FALSE(s->closed_within(0));
  // One of them leaves: the place is its.
  silent[0].reset();
  EXPECT_EQ(untrusted.response(), std::make_pair(200, std::string("/a 0")));
  // A newcomer that sends nothing pushes out the untrusted one at once ...
  RawConn quiet(server->port());
  EXPECT_TRUE(untrusted.closed_within(3000));
  ASSERT_TRUE(wait_connections(*server, 3));
  // ... and the next one, finding only new ones, waits until its header
  // shows it trusted: then the oldest new one makes way.
  RawConn late(server->port());
  EXPECT_FALSE(silent[1]->closed_within(200));
  ASSERT_TRUE(late.send(trusted_get));
  EXPECT_EQ(late.response().first, 200);
  EXPECT_TRUE(silent[1]->closed_within(3000));
  EXPECT_FALSE(silent[2]->closed_within(20));
  EXPECT_FALSE(quiet.closed_within(20));
}

// Clients without trust that hold more connections than the cap and open a
// new one as soon as one is closed, whatever they send, never keep a trusted
// call on a fresh connection from its answer.
TEST_F(HttpServerTest, TrustedCallsAreAnsweredWhateverAChurningCrowdWithoutTrustDoes) {
  const std::string call = "POST /call HTTP/1.1\r\nHost: x\r\nX-Trusted: 1\r\nContent-Length: 2\r\n\r\n{}";
  std::string pipelined;
  for (int i = 0; i < 50; ++i) pipelined += kGet;
  const std::string header = "GET /a HTTP/1.1\r\nX-Slow: " + std::string(4000, 'y');  // never ends
  struct Case {
    const char* what;
    std::string first;  // sent as each connection opens
    bool drip;          // then `header` a byte at a time
  };
  const Case cases[] = {
      {"sending nothing", "", false},
      {"dripping a header", "G", true},
      {"pipelining without reading the answers", pipelined, false},
  };
  constexpr size_t kCap = 16;
  for (const Case& c : cases) {
    Limits limits;
    limits.max_connections = kCap;
    start(limits, [](const Request& head) {
      return Verdict{.trusted = head.has_header("X-Trusted"), .takes_body = true};
    });
    std::atomic<bool> stop{false};
    std::atomic<size_t> opened{0};
    std::thread crowd([&] {
      struct Held {
        std::unique_ptr<RawConn> conn;
        size_t sent;
      };
      std::vector<Held> held;
      while (!stop) {
        while (held.size() < kCap + 8) {
          auto conn = std::make_unique<RawConn>(server->port());
          if (!conn->ok()) break;
          (void)conn->send(c.first);
          held.push_back({std::move(conn), c.first.size()});
          ++opened;
        }
        std::vector<pollfd> fds;
        for (const auto& h : held) fds.push_back({h.conn->fd(), POLLRDHUP, 0});
        ::poll(fds.data(), fds.size(), 1);
        for (size_t i = held.size(); i-- > 0;) {
          if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
          } else if (c.drip && held[i].sent < header.size()) {
            if (::send(held[i].conn->fd(), header.data() + held[i].sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
              ++held[i].sent;
            }
          }
        }
      }
    });
    // The calls begin once the server has closed some of the crowd's
    // connections and the crowd has opened others.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (opened <= kCap + 8 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_GT(opened, kCap + 8) << c.what;
    for (int i = 0; i < 20 && opened > kCap + 8; ++i) {
      RawConn page(server->port());
      EXPECT_TRUE(page.send(call)) << c.what;
      EXPECT_EQ(page.response(), std::make_pair(200, std::string("/call 2"))) << c.what << ": call " << i;
    }
    stop = true;
    crowd.join();
  }
}

// Streams have their own cap, below the connections': a new one ends the
// oldest, so streams alone never fill the server.
TEST_F(HttpServerTest, ANewStreamPastItsCapEndsTheOldest) {
  Limits limits;
  limits.max_connections = 4;
  limits.max_streams = 2;
  start(limits);
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawConn>(server->port()));
    ASSERT_TRUE(streams.back()->send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(streams.back()->read_until("event: hello", 3000).find("event: hello"), std::string::npos) << i;
  }
  EXPECT_TRUE(streams[0]->closed_within(3000));
  EXPECT_FALSE(streams[1]->closed_within(20));
  EXPECT_EQ(server->streams(), 2u);
  RawConn call(server->port());
  ASSERT_TRUE(call.send(kGet));
  EXPECT_EQ(call.response(), std::make_pair(200, std::string("/a 0")));
}

// The bodies being read together hold at most max_body_total: each reserves
// its length as its header arrives. One that would pass the bound closes the
// body read longest, trusted ones only for a trusted newcomer; when none can
// make way it is refused.
TEST_F(HttpServerTest, BodiesBeingReadStayWithinTheirTotal) {
  Limits limits;
  limits.max_body = 1000;
  limits.max_body_total = 2500;
  start(limits, [](const Request& head) {
    return Verdict{.trusted = head.has_header("X-Trusted"), .takes_body = true};
  });
  auto post = [](size_t length, bool trusted) {
    return "POST /p HTTP/1.1\r\nHost: x\r\n" + std::string(trusted ? "X-Trusted: 1\r\n" : "") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\nab";
  };
  auto wait_bytes = [&](size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (server->body_bytes() != n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return server->body_bytes();
  };
  RawConn a(server->port()), b(server->port());
  ASSERT_TRUE(a.send(post(1000, true)));
  ASSERT_EQ(wait_bytes(1000), 1000u);
  ASSERT_TRUE(b.send(post(1000, true)));
  ASSERT_EQ(wait_bytes(2000), 2000u);
  RawConn over(server->port());
  ASSERT_TRUE(over.send(post(600, false)));
  EXPECT_EQ(over.response(), std::make_pair(503, std::string("too many request bodies at once")));
  EXPECT_TRUE(over.closed_within(3000));
  RawConn fits(server->port());
  ASSERT_TRUE(fits.send(post(500, false) + std::string(498, 'c')));
  EXPECT_EQ(fits.response(), std::make_pair(200, std::string("/p 500")));
  // A trusted body pushes out the one read longest.
  RawConn newcomer(server->port());
  ASSERT_TRUE(newcomer.send(post(1000, true)));
  EXPECT_TRUE(a.closed_within(3000));
  EXPECT_EQ(wait_bytes(2000), 2000u);
  ASSERT_TRUE(newcomer.send(std::string(998, 'c')));
  EXPECT_EQ(newcomer.response(), std::make_pair(200, std::string("/p 1000")));
  b.shutdown_send();  // a body that never comes gives its share back too
  EXPECT_TRUE(b.closed_within(3000));
  EXPECT_EQ(wait_bytes(0), 0u);
}

}  // namespace

namespace {

// The descriptors of this process whose socket is bound to `port` on this
// side: the server's listening socket and the connections it accepted.
std::vector<int> sockets_on(uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

// Takes every free descriptor of this process (a lowered limit keeps that
// few); gives them back and the limit with it when it goes.
class Exhausted {
 public:
  Exhausted() {
    ::getrlimit(RLIMIT_NOFILE, &kept_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit low = kept_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~Exhausted() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &kept_);
  }
  // Frees one, for a client of the test.
  void give_one() {
    ::close(taken_.back());
    taken_.pop_back();
  }

 private:
  rlimit kept_{};
  std::vector<int> taken_;
};

bool wait_pauses(const Server& server, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (server.accept_pauses() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

// A program the process starts (the fan helper's installation, a browser)
// must not hold the port: the listening socket and every connection are
// close-on-exec from the moment they exist.
TEST_F(HttpServerTest, TheListeningSocketAndEveryConnectionAreCloseOnExec) {
  start(Limits{});
  RawConn first(server->port());
  RawConn second(server->port());
  for (RawConn* c : {&first, &second}) {
    ASSERT_TRUE(c->send(kGet));
    EXPECT_EQ(c->response(), std::make_pair(200, std::string("/a 0")));
  }
  const std::vector<int> fds = sockets_on(server->port());
  ASSERT_EQ(fds.size(), 3u);  // listening, and the two connections
  for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "descriptor " << fd;
}

// Out of descriptors, a waiting connection cannot be accepted and every try
// fails at once: accepting pauses instead of spinning, the connections open
// are served meanwhile, and the one waiting gets in once there is room.
TEST_F(HttpServerTest, OutOfDescriptorsAcceptingPausesAndTheOpenConnectionsAreServed) {
  Limits limits;
  limits.accept_pause = std::chrono::hours(1);
  start(limits);
  RawConn open(server->port());
  ASSERT_TRUE(open.send(kGet));
  ASSERT_EQ(open.response(), std::make_pair(200, std::string("/a 0")));
  {
    Exhausted exhausted;
    exhausted.give_one();
    RawConn waiting(server->port());  // the kernel completes it; the server has no descriptor for it
    ASSERT_TRUE(wait_pauses(*server, 1));
    ASSERT_TRUE(open.send(kGet));
    EXPECT_EQ(open.response(), std::make_pair(200, std::string("/a 0")));
    EXPECT_EQ(server->accept_pauses(), 1u);  // one try, then the pause
  }

  limits.accept_pause = milliseconds(10);
  start(limits);
  std::optional<Exhausted> exhausted(std::in_place);
  exhausted->give_one();
  RawConn waiting(server->port());
  ASSERT_TRUE(wait_pauses(*server, 1));
  ASSERT_TRUE(waiting.send(kGet));
  exhausted.reset();
  EXPECT_EQ(waiting.response(), std::make_pair(200, std::string("/a 0")));
}

namespace {

using HttpServerProgramTest = testing_support::SimTest;

// Under a low limit on open files (256, below the 512 connections the
// transport would take), a crowd of idle connections cannot lock the page
// out: the connections are kept within the descriptors, so accept still
// takes the page's call and the crowd makes way for it, long before the
// crowd's header deadline (10 s) would free a place.
TEST_F(HttpServerProgramTest, UnderALowLimitOnOpenFilesACrowdCannotLockThePageOut) {
  testing_support::RunningApp app({"--background"}, std::nullopt, 256);
  ASSERT_TRUE(app.started()) << app.first_line() << app.stderr_text();
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 600; ++i) {
    crowd.push_back(std::make_unique<RawConn>(app.port()));
    ASSERT_TRUE(crowd.back()->ok()) << i;
  }
  const std::string ping = "GET /__shell/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                           "\r\nX-Tessaron-Key: " + app.key() + "\r\n\r\n";
  RawConn page(app.port());
  ASSERT_TRUE(page.send(ping));
  EXPECT_EQ(page.response(5000), std::make_pair(200, std::string("{}")));
  // The crowd took what it could; the page's next call still gets in.
  RawConn again(app.port());
  ASSERT_TRUE(again.send(ping));
  EXPECT_EQ(again.response(5000), std::make_pair(200, std::string("{}")));
}

}  // namespace
