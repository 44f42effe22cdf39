// The fan-helper daemon as a real process on its real socket, and its
// accept loop in-process.
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "helper.h"
#include "helper_client.h"
#include "helper_daemon.h"
#include "platform/sim/sim.h"
#include "platform/sim/smc_state.h"
#include "support/helper_support.h"
#include "support/sim_env.h"

namespace {

using testing_support::connect_helper;
using testing_support::DaemonProcess;
using testing_support::exchange_as;
using testing_support::raw_exchange;
using testing_support::RawOptions;

constexpr const char* UNKNOWN = "err команда не распознана\n";
constexpr uint32_t USER = 4242;

class HelperDaemonTest : public testing_support::SimTest {
 protected:
  // The daemon for USER, answering.
  DaemonProcess& start(const std::string& uid_arg = std::to_string(USER)) {
    daemon_ = std::make_unique<DaemonProcess>(uid_arg);
    EXPECT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    return *daemon_;
  }
  std::string ask(const std::string& line) { return raw_exchange(line + "\n").value_or("connect failed"); }
  helper::HelperState status() {
    std::string reply = ask("status");
    EXPECT_EQ(reply.substr(0, 3), "ok ");
    auto s = helper::read_state(reply.substr(3));
    EXPECT_TRUE(s) << reply;
    return s.value_or(helper::HelperState{});
  }
  bool any_fan_forced() {
    for (const auto& f : platform::smc_state::read().fans) {
      if (f.forced) return true;
    }
    return false;
  }
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(HelperDaemonTest, EveryRequestAndItsReply) {
  start();
  struct stat st{};
  ASSERT_EQ(::stat(testing_support::helper_socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, USER);

  auto s = status();
  EXPECT_EQ(s.version, "0.9.4");
  EXPECT_EQ(s.mode, "auto");
  EXPECT_EQ(s.error, std::nullopt);

  const struct {
    const char* line;
    const char* reply;
    const char* mode_after;  // the status's mode text afterwards
  } cases[] = {
      {"ping", "ok 0.9.4\n", "auto"},
      {"ping extra", UNKNOWN, "auto"},
      {"", UNKNOWN, "auto"},
      {"mode curve cool", "ok\n", "curve cool"},
      {"mode manual 101", UNKNOWN, "curve cool"},
      {"mode manual -5", UNKNOWN, "curve cool"},
      {"mode manual 50 x", UNKNOWN, "curve cool"},
      {"mode manual", UNKNOWN, "curve cool"},
      {"mode curve turbo", UNKNOWN, "curve cool"},
      {"mode manual +40", "ok\n", "manual 40"},
      {"mode manual 100", "ok\n", "manual 100"},
      {"mode custom 90:0,50:100", UNKNOWN, "manual 100"},
      {"mode custom 50:0,90:100", "ok\n", "custom 50:0,90:100"},
      {"mode auto", "ok\n", "auto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.line), c.reply) << c.line;
    EXPECT_EQ(status().mode, c.mode_after) << c.line;
  }
  // A connection closed without a line is an empty request.
  EXPECT_EQ(raw_exchange(""), UNKNOWN);
}

TEST_F(HelperDaemonTest, DrivesTheFansAndHandsThemBackOnSigterm) {
  // A fan left forced by a daemon that died is handed back at start.
  platform::smc_state::with_state([](platform::smc_state::State& s) { s.fans.at(0).forced = true; });
  auto& d = start();
  EXPECT_FALSE(any_fan_forced());

  EXPECT_EQ(ask("mode manual 60"), "ok\n");
  EXPECT_TRUE(any_fan_forced());
  auto s = status();
  EXPECT_TRUE(s.applied);
  EXPECT_TRUE(s.temp.has_value());
  EXPECT_TRUE(s.target.has_value());
  ASSERT_TRUE(s.detail.has_value());
  EXPECT_EQ(s.detail->rfind("режим 1, цель ", 0), 0u) << *s.detail;

  EXPECT_EQ(d.stop(SIGTERM), 0);
  EXPECT_FALSE(any_fan_forced());
  EXPECT_FALSE(std::filesystem::exists(testing_support::helper_socket()));
}

TEST_F(HelperDaemonTest, OnlyThePermittedUserAndRootAreAnswered) {
  start();
  // The socket's own permissions keep others out ...
  EXPECT_EQ(exchange_as(65534, "ping\n"), "connect failed");
  EXPECT_EQ(exchange_as(USER, "ping\n"), "ok 0.9.4\n");
  // ... and so does the daemon when the file is opened up.
  ::chmod(testing_support::helper_socket().c_str(), 0666);
  EXPECT_EQ(exchange_as(65534, "ping\n"), "");
  EXPECT_EQ(exchange_as(65534, "mode manual 100\n"), "");
  EXPECT_EQ(status().mode, "auto");
  EXPECT_EQ(exchange_as(USER, "ping\n"), "ok 0.9.4\n");
  EXPECT_EQ(ask("ping"), "ok 0.9.4\n");  // root
}

TEST_F(HelperDaemonTest, WithoutUserOnlyRootIsAnswered) {
  start("abc");
  struct stat st{};
  ASSERT_EQ(::stat(testing_support::helper_socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ::chmod(testing_support::helper_socket().c_str(), 0666);
  EXPECT_EQ(exchange_as(USER, "ping\n"), "");
  EXPECT_EQ(ask("ping"), "ok 0.9.4\n");
}

TEST_F(HelperDaemonTest, HostileClientsDoNotDisturbIt) {
  auto& d = start();
  // Lines the daemon judges: only the first 256 bytes count.
  const struct {
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"\n", UNKNOWN},
      {"ping" + std::string(252, ' ') + "and more after the limit", "ok 0.9.4\n"},
      {std::string(300, 'x'), UNKNOWN},
      {"\xFF\xFEping\n", ""},                          // not UTF-8: no reply
      {std::string(255, ' ') + "\xD0\xB6\n", ""},      // a character cut at 256 bytes
      {"ping\n\xFF\xFF", "ok 0.9.4\n"},                // after the line nothing counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_exchange(c.bytes), c.reply) << c.bytes.size();
    EXPECT_EQ(ask("ping"), "ok 0.9.4\n");
  }

  // Clients that go away before the reply: no SIGPIPE for the daemon.
  for (int i = 0; i < 50; ++i) {
    int fd = connect_helper();
    ASSERT_GE(fd, 0);
    (void)!::send(fd, "status\n", 7, MSG_NOSIGNAL);
    ::close(fd);
  }
  EXPECT_EQ(ask("ping"), "ok 0.9.4\n");

  // A silent client and one that sends a byte every 300 ms are both cut
  // off 5 s after they connected, without a reply.
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> silent, trickle;
  double silent_s = 0, trickle_s = 0;
  std::thread a([&] {
    auto t0 = Clock::now();
    silent = raw_exchange("", RawOptions{.close_write = false});
    silent_s = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  std::thread b([&] {
    auto t0 = Clock::now();
    trickle = raw_exchange("status" + std::string(40, ' ') + "\n",
                           RawOptions{.close_write = false, .byte_delay_ms = 300});
    trickle_s = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  EXPECT_EQ(ask("ping"), "ok 0.9.4\n");  // answered while they hang on
  a.join();
  b.join();
  EXPECT_EQ(silent, "");
  EXPECT_EQ(trickle, "");
  EXPECT_GE(silent_s, 4.5);
  EXPECT_LT(silent_s, 7.0);
  EXPECT_LT(trickle_s, 7.0);  // its whole line would take 14 s

  // 200 clients at once.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&] {
      auto r = raw_exchange("status\n");
      if (r && r->rfind("ok {\"version\":\"0.9.4\"", 0) == 0) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_EQ(ask("ping"), "ok 0.9.4\n");
  EXPECT_EQ(::kill(d.pid(), 0), 0);
}

// Whether the daemon closes `fd` without a reply within `ms`.
bool closed_by_daemon(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST_F(HelperDaemonTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  start();
  // Idle clients up to the cap, each holding a connection thread.
  std::vector<int> idle;
  for (size_t i = 0; i < helper::kMaxConnections; ++i) {
    idle.push_back(connect_helper());
    ASSERT_GE(idle.back(), 0);
  }
  // Ten more idle ones, then a request: each pushes out the one that has
  // waited longest. The daemon takes connections in the order they came and
  // shuts down the one that makes way before it serves the newcomer, so once
  // the request is answered the eleven oldest are closed, however long the
  // daemon took to take them all in.
  for (int i = 0; i < 10; ++i) {
    idle.push_back(connect_helper());
    ASSERT_GE(idle.back(), 0);
  }
  std::string reply = ask("status");
  EXPECT_EQ(reply.rfind("ok {\"version\":\"0.9.4\"", 0), 0u) << reply;
  for (size_t i = 0; i < 11; ++i) EXPECT_TRUE(closed_by_daemon(idle[i], 0)) << i;
  EXPECT_FALSE(closed_by_daemon(idle[11], 0));
  for (int fd : idle) ::close(fd);
}

// A folder in the socket's place: it is not removed, and the name is taken.
TEST_F(HelperDaemonTest, SocketThatCannotBeBoundEndsWithOne) {
  std::filesystem::create_directories(testing_support::helper_socket());
  DaemonProcess d(std::to_string(USER));
  EXPECT_EQ(d.stop(0), 1);
  EXPECT_EQ(d.stderr_text(), "bind " + testing_support::helper_socket() + ": Address already in use (os error 98)\n");
}

// A machine the daemon drives without touching anything.
struct NoHardware : helper::Hardware {
  std::vector<sysmon::Sensor> read_temps() override { return {}; }
  float cpu_load() override { return 0; }
  std::optional<double> read(const std::string&) override { return std::nullopt; }
  smc::WriteResult write(const std::string&, double) override { return std::unexpected(0u); }
  void pause(platform::clock::Duration) override {}
};

class HelperAcceptTest : public testing_support::SimTest {};

// The counts under their lock: connections counted, threads that have not
// left their connection yet, connections waiting for their line.
struct Counts {
  size_t connections, threads, waiting;
  bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{connections " << c.connections << ", threads " << c.threads << ", waiting " << c.waiting << "}";
}
Counts counts(helper::Shared& shared) {
  std::lock_guard<std::mutex> g(shared.conn_lock);
  auto running = std::count_if(shared.threads.begin(), shared.threads.end(), [](auto& t) { return !t.ended; });
  return {shared.connections, static_cast<size_t>(running), shared.waiting.size()};
}

// The connection threads of an accept loop run in this test: each starts
// its body at once, or once release() lets the held ones go; the first
// `refuse` of them cannot start. The daemon joins them; those it has not
// joined yet are joined here, after the accept loop has stopped.
class ConnThreads {
 public:
  explicit ConnThreads(bool hold, int refuse = 0) : hold_(hold), refuse_(refuse) {}
  ~ConnThreads() {
    release();
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      all = conns_;
    }
    for (auto& c : all) c->join();
  }
  helper::Spawner spawner() {
    return [this](std::function<void()> body) -> std::function<void()> {
      std::lock_guard<std::mutex> g(mu_);
      if (refuse_ > 0) {
        --refuse_;
        return {};
      }
      ++handed_;
      auto c = std::make_shared<Conn>();
      c->thread = std::thread([this, body = std::move(body)] {
        {
          std::unique_lock<std::mutex> g(mu_);
          cv_.wait(g, [&] { return !hold_; });
        }
        body();
        std::lock_guard<std::mutex> g(mu_);
        ++ended_;
        cv_.notify_all();
      });
      conns_.push_back(c);
      cv_.notify_all();
      return [c] { c->join(); };
    };
  }
  // Lets the held bodies run; later ones run at once.
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until the accept loop has started `n` threads in all.
  bool wait_handed(size_t n) { return wait([&] { return handed_ >= n; }); }
  // Waits until `n` bodies in all have ended.
  bool wait_ended(size_t n) { return wait([&] { return ended_ >= n; }); }
  size_t handed() {
    std::lock_guard<std::mutex> g(mu_);
    return handed_;
  }

 private:
  struct Conn {
    std::thread thread;
    std::once_flag joined;
    void join() {
      std::call_once(joined, [this] { thread.join(); });
    }
  };
  // A bound only against a broken daemon hanging the suite; no ordering
  // rests on it.
  bool wait(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(30), ready);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  int refuse_;
  std::vector<std::shared_ptr<Conn>> conns_;
  size_t handed_ = 0, ended_ = 0;
};

// The accept loop on the daemon's socket in this process, stopped and
// joined at the end.
class AcceptLoop {
 public:
  AcceptLoop(helper::Shared& shared, ConnThreads& threads) {
    auto fd = helper::listen_socket(testing_support::helper_socket(), static_cast<uint32_t>(::getuid()));
    EXPECT_TRUE(fd) << fd.error().fmt();
    fd_ = fd.value_or(-1);
    loop_ = std::thread([this, &shared, spawner = threads.spawner()] {
      helper::accept_loop(fd_, helper::kNoUser, shared, spawner);
    });
  }
  ~AcceptLoop() {
    ::shutdown(fd_, SHUT_RDWR);
    loop_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread loop_;
};

bool is_status(const Result<std::string>& reply) {
  return reply && reply->rfind("{\"version\":\"0.9.4\"", 0) == 0;
}

TEST_F(HelperAcceptTest, AtTheCapTheLongestWaitingGoesAndTheApplicationIsAnswered) {
  NoHardware hw;
  helper::Shared shared(hw, {.connections = 3, .threads = 6, .line_deadline = std::chrono::hours(1)});
  ConnThreads threads(false);
  AcceptLoop loop(shared, threads);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_helper());

  // Each request of the application's own client is answered; for each,
  // the idle connection that has waited longest goes and the rest stay.
  for (size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    // The cap is full of idle connections.
    ASSERT_TRUE(threads.wait_handed(3 + 2 * n));
    EXPECT_EQ(counts(shared), (Counts{3, 3, 3}));
    EXPECT_TRUE(is_status(helper::request("status")));
    EXPECT_TRUE(closed_by_daemon(idle[n], 30000));
    for (size_t later = n + 1; later < idle.size(); ++later) EXPECT_FALSE(closed_by_daemon(idle[later], 0)) << later;
    // Its thread and the request's have ended: it stopped counting.
    ASSERT_TRUE(threads.wait_ended(2 * (n + 1)));
    EXPECT_EQ(counts(shared), (Counts{2, 2, 2}));
    idle.push_back(connect_helper());
  }
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(threads.wait_ended(9));
  EXPECT_EQ(counts(shared), (Counts{0, 0, 0}));
}

TEST_F(HelperAcceptTest, AtTheThreadBoundNewcomersWaitForThreadsToldToGo) {
  NoHardware hw;
  helper::Shared shared(hw, {.connections = 2, .threads = 3, .line_deadline = std::chrono::hours(1)});
  ConnThreads threads(true);  // no connection thread runs until release()
  AcceptLoop loop(shared, threads);

  // The oldest has sent its line: it is no longer waiting for it and is
  // passed over; the idle one behind it goes.
  int asked = connect_helper();
  ASSERT_EQ(::send(asked, "ping\n", 5, MSG_NOSIGNAL), 5);
  int idle = connect_helper();
  ASSERT_TRUE(threads.wait_handed(2));
  int newer = connect_helper();
  EXPECT_TRUE(closed_by_daemon(idle, 30000));
  ASSERT_TRUE(threads.wait_handed(3));
  EXPECT_FALSE(closed_by_daemon(asked, 0));
  EXPECT_EQ(counts(shared), (Counts{2, 3, 2}));

  // The application's request: `newer` goes, but three threads are
  // started and none has ended, so the request waits for one instead of
  // being turned away.
  Result<std::string> status = Err("not yet");
  std::thread app([&] { status = helper::request("status"); });
  EXPECT_TRUE(closed_by_daemon(newer, 30000));
  EXPECT_EQ(threads.handed(), 3u);
  EXPECT_EQ(counts(shared), (Counts{1, 3, 1}));
  threads.release();
  app.join();
  EXPECT_TRUE(is_status(status)) << (status ? *status : status.error().fmt());
  EXPECT_EQ(testing_support::read_reply(asked), "ok 0.9.4\n");

  for (int fd : {asked, idle, newer}) ::close(fd);
  ASSERT_TRUE(threads.wait_ended(4));
  EXPECT_EQ(counts(shared), (Counts{0, 0, 0}));
}

TEST_F(HelperAcceptTest, ConnectionWhoseThreadCannotStartIsClosedAndAcceptingGoesOn) {
  NoHardware hw;
  helper::Shared shared(hw);
  ConnThreads threads(false, 1);
  {
    AcceptLoop loop(shared, threads);
    EXPECT_EQ(raw_exchange("ping\n"), "");  // closed: no thread for it
    EXPECT_EQ(raw_exchange("ping\n"), "ok 0.9.4\n");
    EXPECT_EQ(raw_exchange("mode manual 10\n"), "err нет датчика температуры или диапазона оборотов — управляет macOS\n");
    // The mode whose first step failed stays for the next steps to retry.
    EXPECT_EQ(raw_exchange("status\n").value().rfind("ok {\"version\":\"0.9.4\",\"mode\":\"manual 10\"", 0), 0u);
    ASSERT_TRUE(threads.wait_ended(3));
  }
  EXPECT_EQ(counts(shared), (Counts{0, 0, 0}));
}

}  // namespace
