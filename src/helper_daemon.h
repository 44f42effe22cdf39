// The fan helper's daemon: run_daemon() and its pieces (the shared control
// record, the listening socket, the accept loop and one connection's
// exchange). Tests run the pieces in-process with a fake Hardware.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "fan_control.h"

namespace helper {

// Runs the daemon for the permitted user `uid` until SIGTERM or SIGINT.
// Returns 0 after an orderly stop (the fans handed back, the socket file
// removed), 1 when the socket cannot be set up ("bind <path>: <reason>" on
// standard error, which launchd sends to kLogPath).
int32_t run_daemon(uint32_t uid);
// The SIGTERM/SIGINT handler: sets the stop flag, nothing else.
void signal_stop(int sig);

// The control record, its lock and what the steps drive. One per process,
// never destroyed (connection threads may outlive the main loop).
struct Shared {
  explicit Shared(Hardware& hw) : hw(&hw) {}
  std::mutex lock;  // the control lock: taken before the SMC and sensor locks
  Ctl ctl;
  Hardware* hw;
  std::atomic<size_t> connections{0};  // being served now
  // Connections still waiting for their request line, oldest first. An
  // entry is removed (under the lock) before its descriptor is closed, so
  // a descriptor found here is never one the system has handed out again.
  std::mutex waiting_lock;
  std::list<int> waiting;
};

// Connections served at once. Each costs a thread until it has its line
// (at most 5 s). A connection that arrives at the cap makes room: the one
// that has waited longest for its line is shut down, so idle clients can
// neither make the daemon start threads without bound nor keep the
// application's requests out. The application opens one connection at a
// time, so bursts far below this are normal.
inline constexpr size_t kMaxConnections = 256;
// Evicted connections end within moments; while they do, a flood faster
// than that is closed at once beyond this bound.
inline constexpr size_t kHardMaxConnections = 2 * kMaxConnections;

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

// Starts a thread for one connection; false when it could not be started.
using Spawner = std::function<bool(std::function<void()>)>;
// Accepts connections until the listening socket fails for good; each one
// is served on its own thread. At kMaxConnections the longest-waiting
// connection is shut down to make room; one beyond kHardMaxConnections,
// or whose thread cannot start, is closed.
void accept_loop(int listen_fd, uint32_t uid, Shared& shared, const Spawner& spawn);

// One connection: peer check (the permitted user or root), one request
// line within 5 s, one reply; the descriptor leaves `shared.waiting` once
// its line is read and is closed on every path.
void serve_conn(Shared& shared, int fd, uint32_t uid);

// The peer's effective user id.
std::optional<uint32_t> peer_uid(int fd);

}  // namespace helper
