// The shell's rules on the transport, with small caps: whatever a crowd at the connection cap does, with or
// without the key, the page's own calls keep answering and unfinished bodies stay within their bound; whatever
// clients without the key send, a page's numbered calls keep their order and go at once; a body is one JSON object.
#include "platform/shell/shell_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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
  static constexpr size_t kPages = 4;

  void SetUp() override {
    context_.permissions = {{"main", {"ping"}}};
    asset_ = {"/big.js", "text/javascript", reinterpret_cast<const unsigned char*>(kBig.data()), kBig.size()};
    routes_ = std::make_unique<shell::Routes>(
        context_, std::span<const platform::assets::Asset>(&asset_, 1),
        shell::RouteHooks{
            .deliver =
                [this](shell::Invoke call) {
                  {
                    std::lock_guard<std::mutex> g(delivered_mu_);
                    delivered_ += (delivered_.empty() ? "" : " ") + call.args.value("n", std::string());
                  }
                  call.reply->resolve("null");
                },
            .state = [] { return shell::Json::object(); },
            .action = [](const shell::Json&) { return std::optional<std::string>(); },
        },
        // A call waiting for its turn waits past any test: one that is held
        // up shows as no answer, not as a late one.
        shell::PageOrder::Limits{.wait = std::chrono::minutes(10), .max_pages = kPages});
    http::Limits limits;
    limits.max_connections = kCap;
    limits.first_header_grace = std::chrono::minutes(10);  // its end is the transport's test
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

  // Call `seq` of `page`, its arguments {"n": "<name>"}, with the key unless `extra` brings the headers instead.
  std::string numbered_call(const std::string& page, int seq, const std::string& name, bool keyed = true,
                            const std::string& extra = "") const {
    const std::string body = "{\"n\":\"" + name + "\"}";
    return call_head(keyed, body.size(),
                     extra + "X-Tessaron-Page: " + page + "\r\nX-Tessaron-Seq: " + std::to_string(seq) + "\r\n") +
           body;
  }
  // The answer to `request` on a new connection; status 0 when none came within 3 s.
  std::pair<int, std::string> ask(const std::string& request) {
    RawConn conn(server_->port());
    conn.send(request);
    return conn.response(3000);
  }
  // Opens the event stream of `page` on `conn` and waits for its first frame.
  ::testing::AssertionResult open_stream(RawConn& conn, const std::string& page) {
    conn.send("GET /events?page=" + page + " HTTP/1.1\r\n" + host() + key() + "\r\n");
    const std::string got = conn.read_until("event: __shell", 3000);
    if (got.find("event: __shell") == std::string::npos) return ::testing::AssertionFailure() << got;
    return ::testing::AssertionSuccess();
  }
  std::string delivered() {
    std::lock_guard<std::mutex> g(delivered_mu_);
    return delivered_;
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

  std::mutex delivered_mu_;
  std::string delivered_;  // the "n" of every call delivered, in order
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

// A body is one JSON object and nothing after it: trailing text, a NUL
// anywhere outside a string among it, is refused with the parser's text and
// the call never reaches the program.
TEST_F(ShellRoutesTest, ABodyWithAnythingBesideItsObjectIsRefused) {
  using namespace std::string_literals;
  const std::string malformed = "malformed JSON: [json.exception.parse_error.101] parse error at line 1, column ";
  const std::string stray = ": syntax error while parsing value - invalid literal; last read: '";
  const std::string unescaped =
      "invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"";
  const struct {
    const char* what;
    std::string body;
    std::string answer;
  } cases[] = {
      {"trailing text", "{\"n\":\"a\"} x"s, malformed + "11" + stray + "\"a\"} x'; expected end of input"},
      {"NUL, then more JSON", "{\"n\":\"a\"}\0{\"n\":\"b\"}"s,
       malformed + "10" + stray + "\"a\"}<U+0000>'; expected end of input"},
      {"NUL trailing alone", "{\"n\":\"a\"}\0"s, malformed + "10" + stray + "\"a\"}<U+0000>'; expected end of input"},
      {"NUL after white space", "{\"n\":\"a\"} \0"s,
       malformed + "11" + stray + "\"a\"} <U+0000>'; expected end of input"},
      {"NUL at the start", "\0{\"n\":\"a\"}"s, malformed + "1" + stray + "<U+0000>'"},
      {"NUL between tokens", "{\"n\":\0\"a\"}"s, malformed + "6" + stray + "\"n\":<U+0000>'"},
      {"NUL inside a string", "{\"n\":\"a\0\"}"s,
       malformed + "8: syntax error while parsing value - " + unescaped + "a<U+0000>'"},
      {"NUL inside a key", "{\"n\0\":\"a\"}"s,
       malformed + "4: syntax error while parsing object key - " + unescaped + "n<U+0000>'; expected string literal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(call_head(true, c.body.size()) + c.body), std::make_pair(400, c.answer)) << c.what;
  }
  EXPECT_EQ(delivered(), "");
  // The object alone goes through.
  EXPECT_EQ(ask(call_head(true, 9) + "{\"n\":\"a\"}"), std::make_pair(200, std::string("{\"ok\":null}")));
  EXPECT_EQ(delivered(), "a");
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

// Every keyed route takes the key in the X-Tessaron-Key header; the event
// stream, which a page's EventSource opens without headers, also in its
// address. A cookie never counts (a browser sends a host's cookies to every
// port of it, another local user's page among them), nor the key in the
// address of any other route.
TEST_F(ShellRoutesTest, TheKeyCountsInTheHeaderOrTheStreamsAddressNeverInACookie) {
  struct Route {
    const char* what;
    std::string method_path;  // "POST /ipc/ping"
    std::string headers;
    std::string body;
    std::string answer;  // with the key; an event stream: its first frame's event line
  };
  const Route routes[] = {
      {"a call", "POST /ipc/ping", "X-Tessaron-Window: main\r\n", "{}", "{\"ok\":null}"},
      {"the event stream", "GET /events", "", "", "event: __shell"},
      {"a page's event stream", "GET /events?page=p1", "", "", "event: __shell"},
      {"the screen's state", "GET /__shell/state", "", "", "{}"},
      {"the screen's ping", "GET /__shell/ping", "", "", "{}"},
      {"a screen action", "POST /__shell/action", "", "{\"action\":\"blur\"}", "{}"},
      {"the version", "GET /version", "", "", "{\"version\":\"\"}"},
  };
  enum class Carried { Nowhere, Cookie, WrongHeader, Header, Address };
  struct Way {
    const char* what;
    Carried carried;
  };
  const Way ways[] = {
      {"no key", Carried::Nowhere},
      {"the key in a cookie", Carried::Cookie},
      {"a wrong key in the header", Carried::WrongHeader},
      {"the key in the header", Carried::Header},
      {"the key in the address", Carried::Address},
  };
  const std::string refused = "forbidden: missing or wrong key";
  for (const Route& r : routes) {
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(r.what) + ", " + w.what);
      const bool stream = r.method_path.starts_with("GET /events");
      std::string target = r.method_path;
      std::string headers = host() + r.headers;
      switch (w.carried) {
        case Carried::Nowhere: break;
        case Carried::Cookie: headers += "Cookie: other=1; tessaron_key=" + routes_->secret() + "\r\n"; break;
        case Carried::WrongHeader: headers += "X-Tessaron-Key: " + std::string(32, '0') + "\r\n"; break;
        case Carried::Header: headers += key(); break;
        case Carried::Address:
          target += (target.find('?') == std::string::npos ? "?key=" : "&key=") + routes_->secret();
          break;
      }
      const bool admitted = w.carried == Carried::Header || (w.carried == Carried::Address && stream);
      RawConn conn(server_->port());
      ASSERT_TRUE(conn.send(target + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(r.body.size()) +
                            "\r\n\r\n" + r.body));
      const std::string head = conn.read_until("\r\n\r\n", 3000);
      if (admitted && stream) {
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
        EXPECT_NE(conn.read_until(r.answer, 3000).find(r.answer), std::string::npos);
      } else {
        EXPECT_EQ(conn.response(), admitted ? std::make_pair(200, r.answer) : std::make_pair(403, refused));
      }
    }
  }
}

// A request refused on its header, whatever page and number it names, never
// reaches the pages' order: it makes no page (a page without a stream is not
// pushed out past the cap by invented ids), gives up no number (a page's call
// is not let past the one before it) and holds up no call.
TEST_F(ShellRoutesTest, RequestsRefusedOnTheirHeaderLeaveThePagesOrderAlone) {
  RawConn stream(server_->port());
  ASSERT_TRUE(open_stream(stream, "live"));
  ASSERT_EQ(ask(numbered_call("live", 1, "live1")).first, 200);
  ASSERT_EQ(ask(numbered_call("quiet", 1, "quiet1")).first, 200);
  struct Refused {
    const char* what;
    bool keyed;
    std::string extra;  // headers that get it refused
    int status;
    std::string body;
  };
  const Refused refusals[] = {
      {"no key", false, "", 403, "forbidden: missing or wrong key"},
      {"wrong key", false, "X-Tessaron-Key: " + std::string(32, '0') + "\r\n", 403,
       "forbidden: missing or wrong key"},
      {"foreign Origin", true, "Origin: http://evil.example\r\n", 403, "forbidden: cross-origin request"},
  };
  int invented = 0;
  for (const Refused& r : refusals) {
    for (size_t i = 0; i < 3 * kPages; ++i) {
      const std::string page = "invented" + std::to_string(invented++);
      EXPECT_EQ(ask(numbered_call(page, 1, page, r.keyed, r.extra)), std::make_pair(r.status, r.body)) << r.what;
    }
    // The next numbers of both pages, named by the refused request.
    EXPECT_EQ(ask(numbered_call("live", 2, "x", r.keyed, r.extra)).first, r.status) << r.what;
    EXPECT_EQ(ask(numbered_call("quiet", 2, "x", r.keyed, r.extra)).first, r.status) << r.what;
  }
  // A wrong Host is refused on the header too.
  const std::string foreign_host = "POST /ipc/ping HTTP/1.1\r\nHost: evil.example\r\n" + key() +
                                   "X-Tessaron-Window: main\r\nX-Tessaron-Page: live\r\nX-Tessaron-Seq: 2\r\n"
                                   "Content-Length: 2\r\n\r\n{}";
  EXPECT_EQ(ask(foreign_host), std::make_pair(403, std::string("forbidden: unexpected Host")));
  // Call 3 of the live page waits for its call 2, which no refusal gave up...
  RawConn third(server_->port());
  ASSERT_TRUE(third.send(numbered_call("live", 3, "live3")));
  EXPECT_EQ(third.response(100).first, 0);
  // ...and goes right after it; the quiet page's call 2 goes at once.
  EXPECT_EQ(ask(numbered_call("live", 2, "live2")), std::make_pair(200, std::string("{\"ok\":null}")));
  EXPECT_EQ(third.response(3000), std::make_pair(200, std::string("{\"ok\":null}")));
  EXPECT_EQ(ask(numbered_call("quiet", 2, "quiet2")), std::make_pair(200, std::string("{\"ok\":null}")));
  EXPECT_EQ(delivered(), "live1 quiet1 live2 live3 quiet2");
}

// Pages that have the key may invent ids past the cap: the least recently
// used page without a stream makes way, a page whose stream is open never.
TEST_F(ShellRoutesTest, APageWithItsStreamOpenKeepsItsOrderPastThePageCap) {
  RawConn stream(server_->port());
  ASSERT_TRUE(open_stream(stream, "live"));
  ASSERT_EQ(ask(numbered_call("live", 1, "live1")).first, 200);
  for (size_t i = 0; i < 3 * kPages; ++i) {
    ASSERT_EQ(ask(numbered_call("keyed" + std::to_string(i), 1, "k")).first, 200);
  }
  EXPECT_EQ(ask(numbered_call("live", 2, "live2")), std::make_pair(200, std::string("{\"ok\":null}")));
}

TEST_F(ShellRoutesTest, APageIdOverItsBoundIsRefused) {
  const std::string longest(64, 'p');
  const std::string too_long = longest + "p";
  const std::string refused = "page id longer than 64 bytes";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  const std::string events = " HTTP/1.1\r\n" + host() + key() + "\r\n";
  const Case cases[] = {
      {"call", numbered_call(too_long, 1, "n"), 400, refused},
      {"call without the key", numbered_call(too_long, 1, "n", false), 403, "forbidden: missing or wrong key"},
      {"event stream", "GET /events?page=" + too_long + events, 400, refused},
      {"event stream, percent-encoded", "GET /events?page=%70" + longest + events, 400, refused},
      {"call at the bound", numbered_call(longest, 1, "n"), 200, "{\"ok\":null}"},
  };
  for (const Case& c : cases) {
    RawConn conn(server_->port());
    ASSERT_TRUE(conn.send(c.request)) << c.what;
    EXPECT_EQ(conn.response(), std::make_pair(c.status, c.body)) << c.what;
    if (c.status != 200) {
      EXPECT_TRUE(conn.closed_within(3000)) << c.what;
    }
  }
  RawConn stream(server_->port());
  EXPECT_TRUE(open_stream(stream, longest));
}

// At the cap under a crowd with the key, a page's call that has just
// connected is not pushed out by the newcomers that follow before its header
// is read: the crowd's idle connections make way first.
TEST_F(ShellRoutesTest, ACallJustConnectedOutlastsAKeyedCrowdAtTheCap) {
  const std::string ping = "GET /__shell/ping HTTP/1.1\r\n" + host() + key() + "\r\n";
  std::vector<std::unique_ptr<RawConn>> crowd;
  auto join_crowd = [&] {
    crowd.push_back(std::make_unique<RawConn>(server_->port()));
    ASSERT_TRUE(crowd.back()->send(ping));
    ASSERT_EQ(crowd.back()->response().first, 200);
  };
  for (size_t i = 0; i < kCap; ++i) join_crowd();
  RawConn page(server_->port());
  // Taken in: the crowd's oldest made way for it.
  ASSERT_TRUE(crowd.front()->closed_within(3000));
  for (size_t i = 0; i < kCap; ++i) join_crowd();
  ASSERT_TRUE(page.send(call_head(true, 2) + "{}"));
  EXPECT_EQ(page.response(), std::make_pair(200, std::string("{\"ok\":null}")));
}

// The shell's rules with a few of the front end's files and the program's
// policy, on a server of their own; counts how often the screen came in.
class Served {
 public:
  explicit Served(std::string csp) {
    context_.csp = std::move(csp);
    context_.permissions = {{"main", {"ping"}}};
    routes_ = std::make_unique<shell::Routes>(
        context_, std::span<const platform::assets::Asset>(kAssets),
        shell::RouteHooks{
            .deliver = [](shell::Invoke call) { call.reply->resolve("null"); },
            .state = [] { return shell::Json::object(); },
            .action = [](const shell::Json&) { return std::optional<std::string>(); },
            .came_in = [this] { ++came_in_; },
        });
    auto bound = http::Server::bind(0, 1, http::Limits{});
    if (bound) {
      server_ = std::move(*bound);
      routes_->serve(*server_);
    }
  }

  bool up() const { return server_ != nullptr; }
  int came_in() const { return came_in_; }
  const std::string& secret() const { return routes_->secret(); }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }
  // The head of the answer to "GET `target`" with `headers`, and its status.
  std::pair<int, std::string> get(const std::string& target, const std::string& headers) const {
    RawConn conn(server_->port());
    conn.send("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
    const std::string head = conn.read_until("\r\n\r\n", 3000);
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    return {status, head.substr(0, head.find("\r\n\r\n") + 2)};
  }

 private:
  static constexpr unsigned char kText[] = "x";
  static constexpr platform::assets::Asset kAssets[] = {
      {"/__screen/screen.html", "text/html; charset=utf-8", kText, 1},
      {"/index.html", "text/html; charset=utf-8", kText, 1},
      {"/assets/ui-1a2b3c4d.js", "text/javascript", kText, 1},
      {"/assets/128x128-1a2b3c4d.png", "image/png", kText, 1},
  };
  shell::Context context_;
  std::atomic<int> came_in_{0};
  std::unique_ptr<shell::Routes> routes_;  // outlives the server
  std::unique_ptr<http::Server> server_;
};

// The values of every `name` header in `head`, in their order.
std::vector<std::string> header_values(const std::string& head, const std::string& name) {
  std::vector<std::string> out;
  const std::string prefix = "\r\n" + name + ": ";
  for (size_t at = head.find(prefix); at != std::string::npos; at = head.find(prefix, at + 1)) {
    const size_t from = at + prefix.size();
    out.push_back(head.substr(from, head.find("\r\n", from) - from));
  }
  return out;
}

// No page or file of the program can be framed by another origin's page (a
// tab that came in with the key and went on to another user's page on
// another port of the host would show that page the screen, keyed, under
// its clicks): the shell's own frame-ancestors policy beside the program's,
// whose text is left as it is, and X-Frame-Options for older browsers.
TEST(ServedPages, EveryPageAndFileIsFramedByTheProgramsOwnPagesAlone) {
  const std::string policy = "default-src 'self'; object-src 'none'";
  struct Program {
    const char* what;
    std::string csp;
    std::vector<std::string> policies;  // the Content-Security-Policy headers
  };
  const Program programs[] = {
      {"a program with a policy", policy, {policy, "frame-ancestors 'self'"}},
      {"a program without one", "", {"frame-ancestors 'self'"}},
  };
  for (const Program& p : programs) {
    Served served(p.csp);
    ASSERT_TRUE(served.up());
    const std::string targets[] = {
        "/", "/?key=" + served.secret(), "/__screen/screen.html", "/index.html", "/assets/ui-1a2b3c4d.js",
        "/favicon.ico",
    };
    for (const std::string& target : targets) {
      SCOPED_TRACE(std::string(p.what) + ": " + target);
      const auto [status, head] = served.get(target, served.host());
      EXPECT_EQ(status, 200) << head;
      EXPECT_EQ(header_values(head, "Content-Security-Policy"), p.policies) << head;
      EXPECT_EQ(header_values(head, "X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"}) << head;
    }
  }
}

// The screen comes in with the first request let in with the right key:
// the launch link, or any keyed route with its key. Nothing that is refused
// or carries no key counts (so no other user makes the browser's page go
// before the browser has read it), and it is told once.
TEST(ServedPages, TheScreenComesInOnceWithTheFirstRequestLetInWithTheKey) {
  struct Request {
    const char* what;
    std::string target;
    std::string headers;  // beyond Host, "KEY" standing for the key
    int status;
  };
  const Request uncounted[] = {
      {"the screen without the key", "/", "", 200},
      {"a file", "/index.html", "", 200},
      {"the launch link, a wrong key", "/?key=" + std::string(32, '0'), "", 403},
      {"the state without the key", "/__shell/state", "", 403},
      {"the state, the key in a cookie", "/__shell/state", "Cookie: tessaron_key=KEY\r\n", 403},
      {"the state, the key in its address", "/__shell/state?key=KEY", "", 403},
      {"the launch link from another origin", "/?key=KEY", "Origin: http://127.0.0.1:1\r\n", 403},
      {"the state from another origin", "/__shell/state", "X-Tessaron-Key: KEY\r\nOrigin: http://127.0.0.1:1\r\n",
       403},
  };
  const Request counted[] = {
      {"the launch link", "/?key=KEY", "", 200},
      {"the state with the key", "/__shell/state", "X-Tessaron-Key: KEY\r\n", 200},
      {"the event stream, the key in its address", "/events?key=KEY", "", 200},
  };
  auto with_key = [](std::string text, const std::string& key) {
    for (size_t at = text.find("KEY"); at != std::string::npos; at = text.find("KEY", at)) text.replace(at, 3, key);
    return text;
  };
  for (const Request& first : counted) {
    SCOPED_TRACE(first.what);
    Served served("");
    ASSERT_TRUE(served.up());
    const std::string key = served.secret();
    for (const Request& r : uncounted) {
      EXPECT_EQ(served.get(with_key(r.target, key), served.host() + with_key(r.headers, key)).first, r.status)
          << r.what;
      EXPECT_EQ(served.came_in(), 0) << r.what;
    }
    // A wrong Host is refused before anything else.
    EXPECT_EQ(served.get("/?key=" + key, "Host: 127.0.0.1:1\r\n").first, 403);
    EXPECT_EQ(served.came_in(), 0);
    EXPECT_EQ(served.get(with_key(first.target, key), served.host() + with_key(first.headers, key)).first,
              first.status);
    EXPECT_EQ(served.came_in(), 1);
    for (const Request& again : counted) {
      EXPECT_EQ(served.get(with_key(again.target, key), served.host() + with_key(again.headers, key)).first,
                again.status)
          << again.what;
    }
    EXPECT_EQ(served.came_in(), 1);
  }
}

}  // namespace
