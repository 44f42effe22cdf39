// The shell's security and ordering, against the running executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <fstream>
#include <memory>
#include <optional>

#include "platform/shell/opener_page.h"
#include "platform/shell/shell.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/raw_http.h"
#include "support/sim_env.h"

namespace {

using testing_support::RawConn;
using testing_support::RunningApp;
using Clock = std::chrono::steady_clock;

// A command call as a page sends it, as raw bytes.
std::string ipc_request(const RunningApp& app, const std::string& command, const std::string& body,
                        const std::string& extra_headers = "") {
  return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
         "\r\nX-Tessaron-Key: " + app.key() + "\r\nX-Tessaron-Window: main\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string events_request(const RunningApp& app) {
  return "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) + "\r\nX-Tessaron-Key: " +
         app.key() + "\r\n\r\n";
}

// {"x": [[...]]} with `depth` arrays and objects in all.
std::string nested(size_t depth) {
  return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The sockets the process has open: its listening socket and connections.
// (Other descriptors come and go with the files its threads read.)
size_t open_sockets(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code gone;  // closed since it was listed
    if (std::filesystem::read_symlink(it->path(), gone).native().starts_with("socket:")) ++n;
  }
  return n;
}

// The least-squares slope of `ys` over their index: the trend per step.
double slope(const std::vector<long>& ys) {
  const double n = static_cast<double>(ys.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < ys.size(); ++i) {
    const double x = static_cast<double>(i), y = static_cast<double>(ys[i]);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// An environment variable set, or unset (nullopt), for a scope; given
// back as it was at its end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    set(value);
  }
  ~ScopedEnv() { set(was_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> was_;
};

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

// The launch link leaves nothing with the browser: no cookie, which it
// would send to every port of the host (another user's page among them),
// and a cookie holding the key counts for nothing.
TEST_F(ShellTest, LaunchLinkSetsNoCookieAndPagesCarryThePolicy) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  httplib::Client cli("127.0.0.1", app.port());
  auto res = cli.Get("/?key=" + app.key());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  auto wrong = cli.Get("/?key=nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(wrong->body, "forbidden: wrong key");
  auto page = cli.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; form-action 'self'");
  auto with_cookie = app.request("POST", "/ipc/main_ready", "{}",
                                 {"X-Tessaron-Window: main", "Cookie: other=1; tessaron_key=" + app.key()});
  EXPECT_EQ(with_cookie.status, 403);
  EXPECT_EQ(with_cookie.body, "forbidden: missing or wrong key");
}

// Cookies count for nothing, however big: any page on this host may set
// them (a browser sends a host's cookies to every port of it), so the
// launch link, the pages, the calls and the event stream are answered as
// without them, up to the most a browser sends. A head too big without its
// cookies, or with more cookies than any browser sends, is still 431.
TEST_F(ShellTest, CookiesSetByAnyPageOnTheHostChangeNoAnswer) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  const std::string key = "X-Tessaron-Key: " + app.key() + "\r\n";
  // `count` cookies of `size` bytes, as one Cookie field as a browser sends them.
  const auto cookies = [](size_t count, size_t size) {
    std::string field = "Cookie: ";
    for (size_t i = 0; i < count; ++i) {
      const std::string name = "c" + std::to_string(i) + "=";
      field += (i ? "; " : "") + name + std::string(size - name.size(), 'x');
    }
    return field + "\r\n";
  };
  struct Route {
    const char* what;
    std::string head;    // the request line and headers, before the cookies
    std::string answer;  // in the answer's body (an event stream's: its first frame)
  };
  const std::string body = "{}";
  const Route routes[] = {
      {"the launch link", "GET /?key=" + app.key() + " HTTP/1.1\r\n" + host, "<!doctype html>"},
      {"a page", "GET /index.html HTTP/1.1\r\n" + host, "<!doctype html>"},
      {"a keyed call",
       "POST /ipc/main_ready HTTP/1.1\r\n" + host + key + "X-Tessaron-Window: main\r\nContent-Length: 2\r\n",
       "{\"ok\":null}"},
      {"the event stream", "GET /events?key=" + app.key() + " HTTP/1.1\r\n" + host, "event: __shell"},
  };
  struct Cookies {
    const char* what;
    std::string fields;
  };
  const Cookies sent[] = {
      {"no cookie", ""},
      {"five cookies of 4000 bytes", cookies(5, 4000)},
      {"180 cookies of 4 KiB, the most a browser sends", cookies(180, 4096)},
      {"many Cookie fields, any case", "cookie: a=1\r\n" + cookies(3, 4000) + "COOKIE: b=" + std::string(9000, 'y') +
                                           "\r\nCookie: c=1\r\n"},
  };
  for (const Route& r : routes) {
    for (const Cookies& c : sent) {
      SCOPED_TRACE(std::string(r.what) + ", " + c.what);
      RawConn conn(app.port());
      const bool call = r.head.starts_with("POST");
      ASSERT_TRUE(conn.send(r.head + c.fields + "\r\n" + (call ? body : "")));
      const std::string got = conn.read_until(r.answer, 5000);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
      const size_t head_end = got.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
      EXPECT_NE(got.find(r.answer, head_end), std::string::npos) << got.substr(0, 200);
    }
  }
  const std::pair<const char*, std::string> too_large[] = {
      {"a head too big without its cookies", "X-Filler: " + std::string(17 * 1024, 'f') + "\r\n" + cookies(5, 4000)},
      {"more cookies than a browser sends", cookies(300, 4096)},
  };
  for (const auto& [what, fields] : too_large) {
    RawConn conn(app.port());
    ASSERT_TRUE(conn.send("GET /index.html HTTP/1.1\r\n" + host + fields + "\r\n"));
    EXPECT_EQ(conn.response(), std::make_pair(431, std::string("request header too large"))) << what;
  }
}

TEST_F(ShellTest, UnknownNamesGetTheNotFoundText) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.call("Dim").body, "{\"err\":\"command Dim not found\"}");
  EXPECT_EQ(app.call("DIM").body, "{\"err\":\"command DIM not found\"}");
  EXPECT_EQ(app.call("list_modes", json::Json::object(), "quick").status, 403);
  auto page = app.request("GET", "/nowhere.html", "", {});
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "not found");
  auto post = app.request("POST", "/nowhere", "{}", {});
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "request refused (404)");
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

// Each slow client and open stream once held a server thread until it went
// away, and a call waited for one of them to end (a slow header has 10 s).
// Calls answered while every one of them is still open and unanswered went
// past them, not after them.
TEST_F(ShellTest, SlowClientsAndOpenStreamsDoNotDelayACall) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  std::vector<std::unique_ptr<RawConn>> slow, streams;
  for (int i = 0; i < 30; ++i) {
    slow.push_back(std::make_unique<RawConn>(app.port()));
    ASSERT_TRUE(slow.back()->send("POST /ipc/main_ready HTTP/1.1\r\nHo"));
    streams.push_back(std::make_unique<RawConn>(app.port()));
    ASSERT_TRUE(streams.back()->send(events_request(app)));
  }
  for (auto& s : streams) ASSERT_NE(s->read_until("event: __shell", 5000).find("event: __shell"), std::string::npos);
  for (auto& s : slow) ASSERT_TRUE(s->send("s"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(app.call("main_ready").body, "{\"ok\":null}") << "call " << i;

  for (auto& s : streams) EXPECT_FALSE(s->closed_within(0));
  // The slow requests were pending all along: finished now, each is
  // answered, and nothing came before its answer.
  const std::string rest = "t: 127.0.0.1:" + std::to_string(app.port()) + "\r\nX-Tessaron-Key: " + app.key() +
                           "\r\nX-Tessaron-Window: main\r\nContent-Length: 2\r\n\r\n{}";
  for (auto& s : slow) ASSERT_TRUE(s->send(rest));
  for (auto& s : slow) EXPECT_EQ(s->response(), (std::pair<int, std::string>{200, "{\"ok\":null}"}));
}

TEST_F(ShellTest, AThousandIdleConnectionsLeaveTheRulesAndMemoryAsTheyWere) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  // Each crowd: 1000 connections that send nothing, then go.
  auto crowd = [&](long* during) {
    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < 1000; ++i) {
      idle.push_back(std::make_unique<RawConn>(app.port()));
      ASSERT_TRUE(idle.back()->ok()) << i;
    }
    // A call still goes through (the connection idle the longest makes
    // way), and the rules still hold.
    EXPECT_EQ(app.call("main_ready").body, "{\"ok\":null}");
    EXPECT_EQ(app.request("POST", "/ipc/main_ready", "{}", {"X-Tessaron-Window: main"}).status, 403);
    EXPECT_EQ(app.call("list_modes", json::Json::object(), "hud").status, 403);
    size_t pushed_out = 0;
    for (auto& c : idle) pushed_out += c->closed_within(0) ? 1 : 0;
    EXPECT_GE(pushed_out, 400u);
    *during = rss_kib(app.pid());
  };
  // Settled once the program holds no more sockets than before the first
  // crowd (a couple more for the calls' own connections): every connection
  // of the crowd is closed and freed on its side.
  size_t baseline_sockets = SIZE_MAX;
  auto settled = [&] {
    EXPECT_EQ(app.call("main_ready").body, "{\"ok\":null}");
    if (baseline_sockets == SIZE_MAX) baseline_sockets = open_sockets(app.pid());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t sockets;
    while ((sockets = open_sockets(app.pid())) > baseline_sockets + 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(sockets, baseline_sockets + 2);
    return rss_kib(app.pid());
  };
  // Part of what a crowd took is handed back, and later crowds reuse the
  // rest instead of adding to it. What one crowd leaves moves by several
  // hundred KiB either way (whether the last sessions' memory was handed
  // back is a matter of timing), so growth is the trend over many rounds:
  // a crowd whose sessions each kept 128 bytes adds 175 KiB a round. Under
  // load what the program keeps also wanders by a few hundred KiB over
  // tens of crowds, mostly upwards over the first 20 or 30, then level
  // (150 crowds measured): the trend is taken after ten crowds, and comes
  // to at most 33 KiB a round then (84 runs, six at once, beside four busy
  // processors).
  // The address and thread sanitizers hold freed memory back on purpose:
  // under them the crowds check only the rules, twice.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kJudgeMemory = false;
  constexpr int kWarmUp = 0, kRounds = 2;
#else
  constexpr bool kJudgeMemory = true;
  constexpr int kWarmUp = 10, kRounds = 30;
#endif
  const long before = settled();
  std::vector<long> during(kWarmUp + kRounds), after(kWarmUp + kRounds);
  for (int round = 0; round < kWarmUp + kRounds; ++round) {
    crowd(&during[round]);
    after[round] = settled();
  }
  const double growth = slope(std::vector<long>(after.begin() + kWarmUp, after.end()));
  std::string figures = "KiB: before " + std::to_string(before);
  for (int round = 0; round < kWarmUp + kRounds; ++round) {
    figures += ", crowd " + std::to_string(during[round]) + ", after " + std::to_string(after[round]);
  }
  figures += "; growth " + std::to_string(std::lround(growth)) + " KiB a round";
  if (kJudgeMemory) {
    EXPECT_LT(after[0], during[0]) << figures;
    EXPECT_LT(growth, 96) << figures;
  }
  std::fprintf(stderr, "%s\n", figures.c_str());
}

// At the real cap, a crowd of each kind leaves the page's calls answering
// and the program's memory within its bound: keyless connections are
// judged on their header (no body read, no "100 Continue"), make way before
// keyed ones, and event streams have their own cap.
TEST_F(ShellTest, ACrowdPastTheRealCapLeavesTheKeyedCallsAnsweringAndMemoryBounded) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  const std::string keyless_body = "POST /ipc/main_ready HTTP/1.1\r\n" + host +
                                   "X-Tessaron-Window: main\r\nContent-Length: 1048576\r\n";
  struct Crowd {
    const char* what;
    std::string send;  // what each of the crowd sends
    bool reads;        // each reads the start of its answer (else reads nothing)
  };
  const Crowd crowds[] = {
      {"keyless slow bodies", keyless_body + "\r\n" + std::string(256 << 10, ' '), true},
      {"keyless 100-continue waiters", keyless_body + "Expect: 100-continue\r\n\r\n", true},
      {"keyless unread answers",
       "GET /index.html HTTP/1.1\r\n" + host + "\r\nGET /index.html HTTP/1.1\r\n" + host + "\r\n", false},
      {"lingering refusals", "HELLO\r\n\r\n" + std::string(16 << 10, 'x'), true},
      {"keyed streams", events_request(app), true},
  };
  EXPECT_EQ(app.call("main_ready").body, "{\"ok\":null}");
  const long before = rss_kib(app.pid());
  for (const Crowd& c : crowds) {
    std::vector<std::unique_ptr<RawConn>> crowd;
    for (int i = 0; i < 600; ++i) {
      crowd.push_back(std::make_unique<RawConn>(app.port()));
      crowd.back()->send(c.send);  // one pushed out already may refuse it
    }
    // The calls come once the crowd is in, each member with the start of
    // its answer (read, or there to read): they do not queue behind it.
    for (auto& member : crowd) {
      if (c.reads) {
        member->read_until("\r\n", 10000);
      } else {
        member->readable_within(10000);
      }
    }
    for (int round = 0; round < 3; ++round) {
      RawConn page(app.port());
      ASSERT_TRUE(page.send(ipc_request(app, "main_ready", "{}"))) << c.what;
      EXPECT_EQ(page.response(), std::make_pair(200, std::string("{\"ok\":null}"))) << c.what << " #" << round;
    }
    // Unfinished bodies hold at most 16 MiB; the rest is the connections'
    // own small buffers. (Before, such a crowd took over 500 MiB.)
    const long during = rss_kib(app.pid());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(during - before, 64 << 10) << c.what << ": KiB before " << before << ", during " << during;
#endif
    std::fprintf(stderr, "%s: KiB before %ld, during %ld\n", c.what, before, during);
  }
}

TEST_F(ShellTest, ARefusedCallDoesNotHoldUpThePagesNextCall) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  // A call refused on its header (no key) never reaches the page's order:
  // it gives up no number, so the page's next call is its own call 1.
  // Admitted calls refused later give theirs up.
  struct Case {
    const char* what;
    std::string first;  // call 1 of the page, refused
    int status;
    int next = 2;       // the page's next call
  };
  auto page = [](const std::string& id, int seq) {
    return "X-Tessaron-Page: " + id + "\r\nX-Tessaron-Seq: " + std::to_string(seq) + "\r\n";
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  const std::vector<Case> cases = {
      {"no key", "POST /ipc/main_ready HTTP/1.1\r\n" + host + page("k", 1) + "Content-Length: 2\r\n\r\n{}", 403, 1},
      {"not permitted",
       "POST /ipc/list_modes HTTP/1.1\r\n" + host + "X-Tessaron-Key: " + app.key() +
           "\r\nX-Tessaron-Window: hud\r\n" + page("w", 1) + "Content-Length: 2\r\n\r\n{}",
       403},
      {"malformed", ipc_request(app, "main_ready", "{", page("m", 1)), 400},
      {"too deep", ipc_request(app, "main_ready", nested(65), page("d", 1)), 400},
      {"too large", ipc_request(app, "main_ready", std::string(2 << 20, ' '), page("l", 1)), 413},
  };
  for (const auto& c : cases) {
    const std::string id = c.first.substr(c.first.find("X-Tessaron-Page: ") + 17, 1);
    RawConn refused(app.port());
    ASSERT_TRUE(refused.send(c.first));
    EXPECT_EQ(refused.response().first, c.status) << c.what;
    auto t0 = Clock::now();
    RawConn next(app.port());
    ASSERT_TRUE(next.send(ipc_request(app, "main_ready", "{}", page(id, c.next))));
    EXPECT_EQ(next.response(), std::make_pair(200, std::string("{\"ok\":null}"))) << c.what;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1000) << c.what;
  }
}

TEST_F(ShellTest, ACallThatNamesItsPagesFailedCallsDoesNotWaitForThem) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  // Calls 1 and 2 of the page failed on their way; call 3 says so.
  auto t0 = Clock::now();
  RawConn third(app.port());
  ASSERT_TRUE(third.send(ipc_request(app, "main_ready", "{}",
                                     "X-Tessaron-Page: g\r\nX-Tessaron-Seq: 3\r\nX-Tessaron-Gone: 1,2\r\n")));
  EXPECT_EQ(third.response(), std::make_pair(200, std::string("{\"ok\":null}")));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1000);
}

TEST_F(ShellTest, JsonNestedPastTheLimitIsRefusedForEveryKindOfCommand) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  struct Case {
    const char* command;
    size_t depth;
    int status;
    std::string body;
  };
  const std::string refused = "malformed JSON: nested deeper than 64 levels";
  const std::vector<Case> cases = {
      {"main_ready", 64, 200, "{\"ok\":null}"},
      {"ddc_read", 64, 200,
       "{\"err\":\"invalid args `display` for command `ddc_read`: command ddc_read missing required key display\"}"},
      {"main_ready", 65, 400, refused},
      {"ddc_read", 65, 400, refused},
      {"main_ready", 100'000, 400, refused},
      {"ddc_read", 100'000, 400, refused},
  };
  for (const auto& c : cases) {
    RawConn conn(app.port());
    ASSERT_TRUE(conn.send(ipc_request(app, c.command, nested(c.depth))));
    EXPECT_EQ(conn.response(), std::make_pair(c.status, c.body)) << c.command << " at depth " << c.depth;
  }
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(app.request("POST", "/ipc/main_ready", "{\"x\":\"" + std::string(1000, '[') + "\"}",
                        {"X-Tessaron-Key: " + app.key(), "X-Tessaron-Window: main"})
                .body,
            "{\"ok\":null}");
}

// {"x": [0,0,...]} with `values` values in all.
std::string values(size_t values) {
  std::string s = "{\"x\":[0";
  for (size_t i = 3; i < values; ++i) s += ",0";
  return s + "]}";
}

// Each value a body holds costs memory to parse however short its text, so
// a body holds at most 10000 of them; past that it is refused unparsed.
TEST_F(ShellTest, BodiesOfMoreValuesThanTheLimitAreRefusedUnparsed) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  const std::string refused = "malformed JSON: more than 10000 values";
  const std::vector<std::string> key = {"X-Tessaron-Key: " + app.key()};
  const struct {
    std::string path;
    size_t values;
    int status;
    std::string body;
  } cases[] = {
      {"/ipc/main_ready", 10000, 200, "{\"ok\":null}"},
      {"/ipc/main_ready", 10001, 400, refused},
      {"/ipc/ddc_read", 10001, 400, refused},
      {"/__shell/action", 10000, 400, "unknown action"},
      {"/__shell/action", 10001, 400, refused},
  };
  for (const auto& c : cases) {
    auto r = app.request("POST", c.path, values(c.values), {key[0], "X-Tessaron-Window: main"});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.values;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.values;
  }

  // Sixteen 1 MiB bodies of tiny values at once, twice: the bodies
  // themselves are all the memory they take. (Parsed, each took about
  // 16 MiB: 98-146 MiB resident.)
  const long before = rss_kib(app.pid());
  std::string tiny = "{\"x\":[0";
  while (tiny.size() < (1 << 20) - 8) tiny += ",0";
  tiny += "]}";
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<std::pair<int, std::string>>> answers;
    for (int i = 0; i < 16; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        RawConn conn(app.port());
        if (!conn.send(ipc_request(app, "main_ready", tiny))) return std::make_pair(0, std::string());
        return conn.response(30000);
      }));
    }
    for (auto& a : answers) EXPECT_EQ(a.get(), std::make_pair(400, refused));
  }
  std::ifstream status("/proc/" + std::to_string(app.pid()) + "/status");
  long peak = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6);
  }
  const std::string figures = "KiB: before " + std::to_string(before) + ", peak " + std::to_string(peak);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - before, 40 << 10) << figures;
#endif
  std::fprintf(stderr, "%s\n", figures.c_str());
  EXPECT_EQ(app.call("main_ready").body, "{\"ok\":null}");
}

TEST_F(ShellTest, ScreenActionsWithFieldsOfTheWrongTypeAreRefusedWithTheirName) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":5})", "field \"action\" must be a string"},
      {R"({"action":"focus","window":1})", "field \"window\" must be a string"},
      {R"({"action":"close","window":null})", "field \"window\" must be a string"},
      {R"({"action":"menu","item":[]})", "field \"item\" must be a string"},
      {R"({"action":"tray","id":"main","kind":true})", "field \"kind\" must be a string"},
      {R"({"action":"tray","id":"main","rect":{"x":"1"}})", "field \"x\" must be a number"},
      {R"({"action":"tray","id":"main","rect":[1]})", "field \"rect\" must be an object"},
      {R"({"action":"tray","id":"main","press":1})", "field \"press\" must be a boolean"},
      {R"({"action":"monitors","monitors":{}})", "field \"monitors\" must be an array"},
      {R"({"action":"monitors","monitors":[{"width":-5}]})", "field \"width\" is out of range"},
      {R"({"action":"monitors","monitors":[{"scale":"2"}]})", "field \"scale\" must be a number"},
      {R"({"action":"no such"})", "unknown action"},
      {nested(65), "malformed JSON: nested deeper than 64 levels"},
      {"[1]", "malformed JSON"},
  };
  const std::vector<std::string> key = {"X-Tessaron-Key: " + app.key()};
  for (const auto& [body, text] : cases) {
    auto r = app.request("POST", "/__shell/action", body, key);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, text) << body;
  }
  auto ok = app.request("POST", "/__shell/action", R"({"action":"monitors","monitors":[{"width":1280,"height":800}]})",
                        key);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}");
}

// Which of two values a person meant is anyone's guess: an action with a key
// given twice anywhere in it, whatever the key, is refused and does nothing.
TEST_F(ShellTest, ScreenActionsWithAKeyGivenTwiceAreRefusedAndDoNothing) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  const std::vector<std::string> key = {"X-Tessaron-Key: " + app.key()};
  ASSERT_EQ(app.call("main_ready").body, "{\"ok\":null}");
  // How often each window was focused: a focus that got through shows here.
  auto focus_counts = [&] {
    std::vector<int> counts;
    const json::Json state = app.request("GET", "/__shell/state", "", key).json();
    for (const auto& w : state["windows"]) {
      counts.push_back(w["focus_count"].get<int>());
    }
    return counts;
  };
  const std::vector<int> focused_before = focus_counts();

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"action":"running","action":"quit"})", "field \"action\" is given twice"},
      {R"({"action":"quit","action":"running"})", "field \"action\" is given twice"},
      {R"({"action":"menu","item":"show","item":"quit"})", "field \"item\" is given twice"},
      {R"({"action":"focus","window":"quick","window":"main"})", "field \"window\" is given twice"},
      {R"({"zz":0,"zz":1,"action":"quit"})", "field \"zz\" is given twice"},
      {R"({"action":"tray","id":"main","rect":{"x":1,"x":2}})", "field \"rect.x\" is given twice"},
      {R"({"action":"monitors","monitors":[{"width":1280},{"width":1280,"width":900}]})",
       "field \"monitors[1].width\" is given twice"},
      // The first of several.
      {R"({"action":"focus","window":"quick","z":[{"a":1,"a":2}],"window":"main"})", "field \"z[0].a\" is given twice"},
  };
  for (const auto& [body, text] : cases) {
    auto r = app.request("POST", "/__shell/action", body, key);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, text) << body;
  }
  // A quit or a focus would have reached the main thread before this call.
  EXPECT_EQ(app.call("main_ready").body, "{\"ok\":null}");
  EXPECT_EQ(focus_counts(), focused_before);
  EXPECT_EQ(app.wait_exit(10), -1);  // one look: still running
}

TEST_F(ShellTest, QuitEndsTheProcessWithStatusZero) {
  RunningApp app;
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.call("quit_app").body, "{\"ok\":null}");
  EXPECT_EQ(app.wait_exit(5000), 0);
}

// The browser is opened on a page only this user can read, never on the
// launch link: the opener's arguments, which any user of the machine reads
// (ps) for as long as it and then the browser run, hold no key. The page
// sends the browser on to the link; it stays while the program runs and
// goes with it.
TEST_F(ShellTest, TheBrowserIsGivenAPageOnlyTheUserReadsNotTheLink) {
  namespace fs = std::filesystem;
  const fs::path seen = env_.root() / "seen";
  const fs::path opener = env_.root() / "opener";
  // Records its arguments, the modes and owners of the page and its folder,
  // and the page itself; the folder "seen" appears whole.
  testing_support::put(opener,
                       "#!/bin/sh\n"
                       "out=\"" + seen.string() + "\"\n"
                       "mkdir \"$out.part\"\n"
                       "printf '%s\\n' \"$#\" \"$@\" > \"$out.part/args\"\n"
                       "stat -c '%a %u' \"$1\" \"$(dirname \"$1\")\" > \"$out.part/modes\"\n"
                       "cp \"$1\" \"$out.part/page\"\n"
                       "mv \"$out.part\" \"$out\"\n");
  fs::permissions(opener, fs::perms(0755));
  ::setenv("DISPLAY", ":0", 1);
  const ScopedEnv no_runtime_folder("XDG_RUNTIME_DIR", std::nullopt);
  platform::shell::Options options;
  options.port = 0;
  options.browser = opener.string();
  auto app = platform::shell::build({}, platform::shell::Context{}, options);
  ASSERT_TRUE(app) << app.error();
  std::thread loop([app = *app] { platform::shell::run(app, nullptr); });
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(seen) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  app->exit(0);
  loop.join();
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(fs::exists(seen)) << "the opener never ran";

  const std::string args = testing_support::slurp(seen / "args");
  EXPECT_EQ(args.find(app->secret()), std::string::npos) << args;
  const std::regex one_page("1\n(" + env_.tmp().string() + "/tessaron-open-[A-Za-z0-9]{6})/open\\.html\n");
  std::smatch page;
  ASSERT_TRUE(std::regex_match(args, page, one_page)) << args;
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(testing_support::slurp(seen / "modes"), "600 " + uid + "\n700 " + uid + "\n");
  const std::string link = app->launch_url();
  EXPECT_EQ(testing_support::slurp(seen / "page"),
            "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"refresh\" content=\"0;url=" + link + "\">\n<title>Tessaron</title></head>\n"
            "<body><p><a href=\"" + link + "\">Open Tessaron</a></p></body></html>\n");
  // Gone with the program.
  EXPECT_FALSE(fs::exists(page[1].str()));
}

// The browser's page goes as soon as the screen has come in with the key
// (the browser has read the page by then), not only when the program ends:
// a program killed later leaves nothing behind. Requests without the key
// (another user's among them) leave it for the browser.
TEST_F(ShellTest, TheBrowsersPageGoesOnceTheScreenHasComeInWithTheKey) {
  namespace fs = std::filesystem;
  const fs::path given = env_.root() / "given";
  const fs::path opener = env_.root() / "opener";
  // Records the page's path; the file "given" appears whole.
  testing_support::put(opener, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + given.string() + ".part\"\nmv \"" +
                                   given.string() + ".part\" \"" + given.string() + "\"\n");
  fs::permissions(opener, fs::perms(0755));
  const ScopedEnv display("DISPLAY", ":0");
  const ScopedEnv no_runtime_folder("XDG_RUNTIME_DIR", std::nullopt);
  static constexpr unsigned char kScreen[] = "<!doctype html>";
  const platform::assets::Asset screen{"/__screen/screen.html", "text/html; charset=utf-8", kScreen,
                                       sizeof kScreen - 1};
  platform::shell::Options options;
  options.port = 0;
  options.browser = opener.string();
  options.assets = std::span<const platform::assets::Asset>(&screen, 1);
  auto app = platform::shell::build({}, platform::shell::Context{}, options);
  ASSERT_TRUE(app) << app.error();
  std::thread loop([app = *app] { platform::shell::run(app, nullptr); });
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(given) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const fs::path page = fs::exists(given) ? testing_support::slurp(given) : "";

  const std::string host = "Host: 127.0.0.1:" + std::to_string(app->port()) + "\r\n";
  const std::string key = app->secret();
  auto ask = [&](const std::string& target, const std::string& headers) {
    RawConn conn(app->port());
    conn.send("GET " + target + " HTTP/1.1\r\n" + host + headers + "\r\n");
    return conn.response().first;
  };
  struct Request {
    const char* what;
    std::string target;
    std::string headers;
    int status;
  };
  const Request keyless[] = {
      {"the screen", "/", "", 200},
      {"the launch link with a wrong key", "/?key=" + std::string(32, '0'), "", 403},
      {"the state, the key in a cookie", "/__shell/state", "Cookie: tessaron_key=" + key + "\r\n", 403},
  };
  for (const Request& r : keyless) {
    EXPECT_EQ(ask(r.target, r.headers), r.status) << r.what;
    EXPECT_TRUE(fs::exists(page)) << "after " << r.what << ": " << page;
  }
  EXPECT_EQ(ask("/?key=" + key, ""), 200);
  const bool gone = !fs::exists(page.parent_path());
  const bool still_answering = ask("/__shell/ping", "X-Tessaron-Key: " + key + "\r\n") == 200;
  app->exit(0);
  loop.join();
  ASSERT_FALSE(page.empty()) << "the opener never ran";
  EXPECT_TRUE(gone) << page;
  EXPECT_TRUE(still_answering);
}

// The page is written and removed in the very folder made for it: once
// that folder is renamed away (a temporary folder others may write lets
// them) and something put in its place, nothing that now stands at its
// path is removed, a link is not followed, and the page still goes.
TEST_F(ShellTest, TheBrowsersPageGoesFromTheFolderMadeForItWhateverItsPathNamesByThen) {
  namespace fs = std::filesystem;
  enum class InItsPlace { Unchanged, Nothing, LinkToAnotherPage, AnotherFolder };
  struct Case {
    const char* what;
    InItsPlace place;
  };
  const Case cases[] = {
      {"the folder where it was made", InItsPlace::Unchanged},
      {"the folder renamed away", InItsPlace::Nothing},
      {"a link to another folder with a page in its place", InItsPlace::LinkToAnotherPage},
      {"another folder in its place", InItsPlace::AnotherFolder},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = env_.root() / ("case" + std::to_string(++n));
    const fs::path other = root / "other";
    fs::create_directories(other);
    testing_support::put(other / "open.html", "another page");
    const fs::path moved = root / "moved";
    fs::path folder;
    {
      auto page = platform::shell::OpenerPage::write("http://127.0.0.1:1/?key=k", root.string());
      ASSERT_TRUE(page) << page.error();
      folder = fs::path(page->path()).parent_path();
      ASSERT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
      if (c.place != InItsPlace::Unchanged) fs::rename(folder, moved);
      if (c.place == InItsPlace::LinkToAnotherPage) fs::create_directory_symlink(other, folder);
      if (c.place == InItsPlace::AnotherFolder) fs::create_directory(folder);
    }
    EXPECT_EQ(testing_support::slurp(other / "open.html"), "another page");
    const fs::file_status at_path = fs::symlink_status(folder);
    switch (c.place) {
      case InItsPlace::Unchanged:
      case InItsPlace::Nothing: EXPECT_FALSE(fs::exists(at_path)); break;
      case InItsPlace::LinkToAnotherPage: EXPECT_TRUE(fs::is_symlink(at_path)); break;
      case InItsPlace::AnotherFolder: EXPECT_TRUE(fs::is_directory(at_path)); break;
    }
    if (c.place != InItsPlace::Unchanged) {
      EXPECT_TRUE(fs::is_empty(moved)) << "the page is left in the folder made";
    }
  }
}

// The page goes in the user's runtime folder when it is one: a real folder
// of this user's that no one else may enter. Anything else named there is
// passed over for TMPDIR (else /tmp).
TEST_F(ShellTest, TheBrowsersPageGoesInTheRuntimeFolderOnlyWhenItIsTheUsersAlone) {
  namespace fs = std::filesystem;
  const fs::path run = env_.root() / "run";
  const fs::path tmp = env_.tmp();
  const ScopedEnv tmpdir("TMPDIR", tmp.string());
  enum class Shape {
    Unset, Empty, Private, Relative, Missing, GroupEnters, OthersWrite, Link, File, Others,
    UnderOpenFolder, UnderStickyFolder, UnderOwnLink
  };
  struct Case {
    const char* what;
    Shape shape;
    fs::path chosen;
  };
  const Case cases[] = {
      {"no runtime folder", Shape::Unset, tmp},
      {"an empty name", Shape::Empty, tmp},
      {"the user's 0700 folder", Shape::Private, run},
      {"a relative name of it", Shape::Relative, tmp},
      {"nothing there", Shape::Missing, tmp},
      {"a 0750 folder", Shape::GroupEnters, tmp},
      {"a 0703 folder", Shape::OthersWrite, tmp},
      {"a link to a 0700 folder", Shape::Link, tmp},
      {"a file", Shape::File, tmp},
      {"another user's 0700 folder", Shape::Others, tmp},
      // Another user could rename the folder away and put theirs in its
      // place: the way there counts as the folder does.
      {"in a folder open to all, not sticky", Shape::UnderOpenFolder, tmp},
      {"in a sticky folder open to all", Shape::UnderStickyFolder, env_.root() / "up/run"},
      {"behind the user's own link on the way", Shape::UnderOwnLink, env_.root() / "up/run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(run);
    fs::remove_all(env_.root() / "real");
    fs::remove_all(env_.root() / "up");
    fs::remove_all(env_.root() / "link");
    std::optional<std::string> value = run.string();
    switch (c.shape) {
      case Shape::Unset: value.reset(); break;
      case Shape::Empty: value = ""; break;
      case Shape::Private:
      case Shape::Relative:
      case Shape::GroupEnters:
      case Shape::OthersWrite:
      case Shape::Others:
        fs::create_directory(run);
        fs::permissions(run, fs::perms(c.shape == Shape::GroupEnters   ? 0750
                                       : c.shape == Shape::OthersWrite ? 0703
                                                                       : 0700));
        break;
      case Shape::Missing: break;
      case Shape::Link:
        fs::create_directory(env_.root() / "real");
        fs::permissions(env_.root() / "real", fs::perms(0700));
        fs::create_directory_symlink(env_.root() / "real", run);
        break;
      case Shape::File: testing_support::put(run, ""); break;
      case Shape::UnderOpenFolder:
      case Shape::UnderStickyFolder:
      case Shape::UnderOwnLink:
        fs::create_directories(env_.root() / "up/run");
        fs::permissions(env_.root() / "up/run", fs::perms(0700));
        fs::permissions(env_.root() / "up", fs::perms(c.shape == Shape::UnderOpenFolder     ? 0777
                                                      : c.shape == Shape::UnderStickyFolder ? 01777
                                                                                            : 0755));
        value = (env_.root() / "up/run").string();
        if (c.shape == Shape::UnderOwnLink) {
          fs::create_directory_symlink(env_.root() / "up", env_.root() / "link");
          value = (env_.root() / "link/run").string();
        }
        break;
    }
    if (c.shape == Shape::Relative) value = fs::relative(run).string();
    if (c.shape == Shape::Others) {
      if (::geteuid() != 0) continue;  // only the superuser gives a folder away
      ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    }
    const ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(platform::shell::temp_root(), c.chosen.string());
  }
  const ScopedEnv no_runtime_folder("XDG_RUNTIME_DIR", std::nullopt);
  const ScopedEnv no_tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(platform::shell::temp_root(), "/tmp");
}

}  // namespace
