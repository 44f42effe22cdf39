// The fan-helper daemon as a real process on its real socket, and its
// accept loop in-process.
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "helper.h"
#include "helper_daemon.h"
#include "platform/sim/sim.h"
#include "platform/sim/smc_state.h"
#include "support/helper_support.h"
#include "support/sim_env.h"

namespace {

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
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, testing_support::helper_socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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

// A connected socket to the daemon; -1 when it could not connect.
int connect_daemon() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, testing_support::helper_socket().c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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
    idle.push_back(connect_daemon());
    ASSERT_GE(idle.back(), 0);
  }
  // Ten more idle ones: each pushes out the one that has waited longest,
  // at once (their own deadline would be 5 s).
  for (int i = 0; i < 10; ++i) {
    idle.push_back(connect_daemon());
    ASSERT_GE(idle.back(), 0);
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(closed_by_daemon(idle[static_cast<size_t>(i)], 2000)) << i;
  EXPECT_FALSE(closed_by_daemon(idle[10], 0));

  // With the crowd still connected, a good request is answered long before
  // any of their deadlines.
  std::string reply = ask("status");
  EXPECT_EQ(reply.rfind("ok {\"version\":\"0.9.4\"", 0), 0u) << reply;
  for (int fd : idle) ::close(fd);
}

TEST_F(HelperDaemonTest, SocketThatCannotBeBoundEndsWithOne) {
  std::filesystem::path run = platform::system_path("/var/run");
  std::filesystem::remove_all(run);
  std::ofstream(run.string()) << "not a folder";
  DaemonProcess d(std::to_string(USER));
  EXPECT_EQ(d.stop(0), 1);
  EXPECT_EQ(d.stderr_text(), "bind " + testing_support::helper_socket() + ": Not a directory (os error 20)\n");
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

TEST_F(HelperAcceptTest, ConnectionWhoseThreadCannotStartIsClosedAndAcceptingGoesOn) {
  auto fd = helper::listen_socket(testing_support::helper_socket(), static_cast<uint32_t>(::getuid()));
  ASSERT_TRUE(fd) << fd.error().fmt();
  NoHardware hw;
  helper::Shared shared(hw);
  // Only the accept thread spawns; the connection threads are joined before
  // `shared` (whose count they decrement last) goes out of scope.
  std::atomic<int> starts{0};
  std::vector<std::thread> served;
  helper::Spawner spawner = [&](std::function<void()> body) {
    if (starts++ == 0) return false;
    served.emplace_back(std::move(body));
    return true;
  };
  std::thread loop([&] { helper::accept_loop(*fd, helper::kNoUser, shared, spawner); });
  EXPECT_EQ(raw_exchange("ping\n"), "");  // closed: no thread for it
  EXPECT_EQ(raw_exchange("ping\n"), "ok 0.9.4\n");
  EXPECT_EQ(raw_exchange("mode manual 10\n"), "err нет датчика температуры или диапазона оборотов — управляет macOS\n");
  // The mode whose first step failed stays for the next steps to retry.
  EXPECT_EQ(raw_exchange("status\n").value().rfind("ok {\"version\":\"0.9.4\",\"mode\":\"manual 10\"", 0), 0u);
  ::shutdown(*fd, SHUT_RDWR);
  ::close(*fd);
  loop.join();
  for (auto& t : served) t.join();
  EXPECT_EQ(shared.connections.load(), 0u);
}

}  // namespace
