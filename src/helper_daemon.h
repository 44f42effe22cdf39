// The fan helper's daemon: run_daemon() and its pieces (the shared control
// record, the listening socket, the accept loop and one connection's
// exchange). Tests run the pieces in-process with a fake Hardware.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fan_control.h"
#include "platform/base/clock.h"

namespace helper {

// Runs the daemon for the permitted user `uid` until SIGTERM or SIGINT.
// Returns 0 after an orderly stop (the fans handed back, the socket file
// removed), 1 when the socket cannot be set up ("bind <path>: <reason>" on
// standard error, which launchd sends to kLogPath).
int32_t run_daemon(uint32_t uid);
// The SIGTERM/SIGINT handler: sets the stop flag, nothing else.
void signal_stop(int sig);

// Connections served at once. A connection that arrives at this cap makes
// room: the one that has waited longest for its request line is told to go
// (shut down, so its thread wakes at once) and stops counting the moment it
// is chosen. One whose whole line has arrived is no longer waiting for it
// and is passed over; when every connection has its line (so all end soon),
// the newcomer waits for one to end. So idle clients cannot keep the
// application's requests out. The application opens one connection at a
// time, so bursts far below this are normal.
inline constexpr size_t kMaxConnections = 256;
// Connection threads at once: those of the counted connections and of the
// ones told to go, each until it has exited (been joined), not merely left
// its connection. At this bound the accept loop waits for a thread to end
// before it starts the next one; the newcomer waits with it rather than
// being turned away. The wait is short: at least kHardMaxConnections -
// kMaxConnections of the threads were told to go and only have to notice.
inline constexpr size_t kHardMaxConnections = 2 * kMaxConnections;

// What bounds the connections; tests make them small.
struct Limits {
  size_t connections = kMaxConnections;
  size_t threads = kHardMaxConnections;
  // The whole request line must arrive within this time.
  platform::clock::Duration line_deadline = std::chrono::seconds(5);
};

// The control record, its lock and what the steps drive. One per process,
// never destroyed (connection threads may outlive the main loop).
struct Shared {
  explicit Shared(Hardware& hw, Limits limits = {}) : hw(&hw), limits(limits) {}
  std::mutex lock;  // the control lock: taken before the SMC and sensor locks
  Ctl ctl;
  Hardware* hw;
  const Limits limits;

  // The connections and their threads, under `conn_lock` (never held with
  // the control lock).
  struct Thread {
    std::function<void()> join;  // known once its thread has started
    bool ended = false;          // it has left serve_conn
  };
  std::mutex conn_lock;
  std::condition_variable changed;  // a connection or thread ended
  size_t changes = 0;
  size_t connections = 0;      // accepted and not ended, without those told to go
  std::list<Thread> threads;   // connection threads started and not yet joined
  // Threads that have ended and wait to be joined (join_ended).
  std::vector<std::list<Thread>::iterator> ended;
  // Connections still waiting for their request line, oldest first. An
  // entry is removed (under the lock) before its descriptor is closed, so
  // a descriptor found here is never one the system has handed out again.
  std::list<int> waiting;
};

// Carries out a mode change under the held control lock: the new mode,
// detail, fails and back-off cleared, one step at once. The error of that
// step, if any; the new mode stays in force either way and the next steps
// try it again.
std::optional<std::string> apply_mode(Ctl& ctl, Hardware& hw, Mode mode);

// The reply line (without "\n") to one request line.
std::string respond(Shared& shared, std::string_view line);

// Removes a stale socket file, binds and listens on `path`, mode 0600,
// owned by `uid` (group unchanged). Returns the listening descriptor, or
// the error text for the "bind" line.
Result<int> listen_socket(const std::string& path, uint32_t uid);

// Starts a thread for one connection; the call that waits for the thread's
// exit (called once, from another thread), or an empty one when the thread
// could not be started.
using Spawner = std::function<std::function<void()>(std::function<void()>)>;
// Accepts connections until the listening socket fails for good; each one
// is served on its own thread, within `shared.limits` as kMaxConnections
// and kHardMaxConnections describe. A connection whose thread cannot start
// is closed.
void accept_loop(int listen_fd, uint32_t uid, Shared& shared, const Spawner& spawn);

// Joins the connection threads that have left their connections (each has
// only its exit left), so that none keeps its stack for long: the accept
// loop does before it starts a thread, the main loop at every step and once
// more before the daemon returns.
void join_ended(Shared& shared);

// One connection: peer check (the permitted user or root), one request
// line within the line deadline, one reply (none once told to go); the
// descriptor leaves `shared.waiting` once its line is read and is closed on
// every path. Whether the connection still counted (was not told to go).
bool serve_conn(Shared& shared, int fd, uint32_t uid);

// The peer's effective user id.
std::optional<uint32_t> peer_uid(int fd);

}  // namespace helper
