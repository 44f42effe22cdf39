// Fan-helper test tools: raw exchanges on the daemon's socket, the daemon
// as a real process, and an in-process stand-in daemon with scripted replies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The daemon's socket in the simulated Mac.
std::string helper_socket();
// A new folder in TMPDIR so long a path that, made TMPDIR, it would put the
// daemon's socket past what a socket address holds (at least 108 bytes).
std::filesystem::path folder_too_deep_for_the_socket();

// A connection to the daemon's socket; -1 when it cannot be made. Throws
// std::system_error when its path is too long for a socket address (a
// path cut short would be another socket).
int connect_helper();

struct RawOptions {
  bool close_write = true;      // shut the sending side after the bytes
  int byte_delay_ms = 0;        // send one byte at a time with this pause
  int read_timeout_ms = 10000;  // give up reading after this long
};
// Connects, sends `bytes`, reads until "\n" or the end of the stream.
// Nothing when the connection could not be made; the reply ("" when the
// daemon closed without one) otherwise. Throws as connect_helper().
std::optional<std::string> raw_exchange(const std::string& bytes, RawOptions options = {});
// The reply on the connected `fd`: read until "\n", the end of the stream
// or `timeout_ms`.
std::string read_reply(int fd, int timeout_ms = 10000);
// raw_exchange in a forked child running as `uid`, from within the socket's
// folder (only that folder must be reachable for it, not those above).
// "connect failed" when it could not connect.
std::string exchange_as(uint32_t uid, const std::string& bytes);

// TESSARON_EXE --helper <uid_arg> with this test's TMPDIR and HOME; its
// standard error goes to stderr.log in the sim root.
class DaemonProcess {
 public:
  explicit DaemonProcess(const std::string& uid_arg);
  ~DaemonProcess();
  // Waits (real time, up to 10 s) until "ping" is answered.
  bool wait_ready();
  // Sends `sig` and waits for the exit; the exit status (-1: killed).
  int stop(int sig);
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Sends a blank on the connected `conn` every 20 ms, never a line's end,
// until the client hangs up (true) or `released` is set (false): a daemon
// that trickles its reply.
bool trickle(int conn, const std::atomic<bool>& released);

// A daemon stand-in in this process: answers each request line (its
// bytes up to "\n") with answer(line), sent as is. `lines()` are in the
// order they were read, each noted before its answer is made.
class FakeDaemon {
 public:
  // InTurn: one connection after the other. AtOnce: each on a thread of
  // its own, as the daemon does, so an answer held back holds up no other.
  enum class Turns { InTurn, AtOnce };
  // Throws std::system_error when it cannot listen on the daemon's socket
  // (its path too long for a socket address included: never cut short).
  explicit FakeDaemon(std::function<std::string(const std::string&)> answer, Turns turns = Turns::InTurn);
  // The same, with the connection at hand (to send something before the
  // answer, as trickle() does).
  explicit FakeDaemon(std::function<std::string(const std::string& line, int conn)> answer,
                      Turns turns = Turns::InTurn);
  ~FakeDaemon();
  std::vector<std::string> lines();
  size_t connections();

 private:
  void serve();
  void answer_on(int conn);
  std::function<std::string(const std::string&, int)> answer_;
  Turns turns_;
  std::vector<std::thread> conn_threads_;  // AtOnce: joined at the end
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  size_t connections_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
