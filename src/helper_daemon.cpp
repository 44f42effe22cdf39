// The root daemon: socket, accept loop, connections and the 2-second loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "helper.h"
#include "helper_daemon.h"
#include "helper_text.h"
#include "utf8.h"
#include "platform/base/thread_name.h"
#include "platform/mac/system_paths.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> STOP{false};

constexpr size_t kMaxLine = 256;
constexpr auto kStepEvery = 2s;
constexpr size_t kConnStack = 256 * 1024;

// Sends all of `data`; a send interrupted by a signal goes on, any other
// failure (the client went away) ends it quietly. MSG_NOSIGNAL: a client
// that closed early must not take the process down with SIGPIPE.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Ctl initial_ctl() { return Ctl{}; }

}  // namespace

void signal_stop(int) { STOP.store(true, std::memory_order_release); }

std::optional<uint32_t> peer_uid(int fd) {
#ifdef SO_PEERCRED
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return static_cast<uint32_t>(cred.uid);
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return static_cast<uint32_t>(uid);
#endif
}

std::optional<std::string> apply_mode(Ctl& ctl, Hardware& hw, Mode mode) {
  ctl.mode = std::move(mode);
  ctl.state.detail = std::nullopt;
  ctl.fails = 0;
  ctl.backoff_until = std::nullopt;
  control_step(ctl, hw);
  // The mode stays in force even when its first step failed: the next
  // steps try it again (a sensor that comes back, a fan that answers).
  return ctl.state.error;
}

std::string respond(Shared& shared, std::string_view line) {
  auto request = parse_request(line);
  if (!request) return kUnknownRequest;
  switch (request->kind) {
    case Request::Kind::Ping:
      return std::string("ok ") + kVersion;
    case Request::Kind::Status: {
      HelperState copy;
      {
        std::lock_guard<std::mutex> g(shared.lock);
        copy = shared.ctl.state;
      }
      copy.version = kVersion;
      return "ok " + json::dump(state_json(copy));
    }
    case Request::Kind::SetMode: {
      std::lock_guard<std::mutex> g(shared.lock);
      auto err = apply_mode(shared.ctl, *shared.hw, std::move(request->mode));
      return err ? "err " + *err : "ok";
    }
  }
  return kUnknownRequest;
}

namespace {

// Takes `fd` off the waiting list; true when it was there (not told to go).
bool stop_waiting(Shared& shared, int fd) {
  std::lock_guard<std::mutex> g(shared.conn_lock);
  auto it = std::find(shared.waiting.begin(), shared.waiting.end(), fd);
  if (it == shared.waiting.end()) return false;
  shared.waiting.erase(it);
  return true;
}

// Reads the request line: up to and including the first "\n", the end of
// the stream or kMaxLine bytes. The whole line must arrive before one
// deadline, so a client that trickles bytes cannot hold the thread longer
// than a silent one. Nothing on a read error or time-out, or once the
// connection was told to go.
//
// Each read happens under `conn_lock` while the connection is on the waiting
// list, and the read that completes the line takes it off the list: the
// accept loop, choosing under the same lock, finds a connection either
// waiting with its bytes unread (and sees whether its line is there) or gone
// from the list, never with its line just taken and not yet accounted for.
std::optional<std::string> read_request_line(Shared& shared, int fd) {
  const auto deadline = platform::clock::saturating_add(platform::clock::now(), shared.limits.line_deadline);
  std::string line;
  char buf[kMaxLine];
  while (true) {
    auto left = deadline - platform::clock::now();
    if (left <= platform::clock::Duration::zero()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    std::lock_guard<std::mutex> g(shared.conn_lock);
    auto waiting = std::find(shared.waiting.begin(), shared.waiting.end(), fd);
    if (waiting == shared.waiting.end()) return std::nullopt;  // told to go
    ssize_t n = ::recv(fd, buf, kMaxLine - line.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    const size_t nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl + 1);
    if (n == 0 || nl != std::string::npos || line.size() == kMaxLine) {
      shared.waiting.erase(waiting);
      return line;
    }
  }
}

// Whether the client has sent its whole request: a "\n", kMaxLine bytes or
// the end of its stream are waiting to be read. Peeked, so the connection's
// own thread still reads all of it.
bool request_arrived(int fd) {
  char buf[kMaxLine];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return false;
  return static_cast<size_t>(n) == kMaxLine || std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
}

using ThreadEntry = std::list<Shared::Thread>::iterator;

// With `conn_lock` held: tells the connection that has waited longest for
// its request line to go. It stops counting at once; the shutdown wakes its
// thread, which sees the end of the stream and closes it. False when every
// waiting connection already has its request.
bool tell_longest_waiting_to_go(Shared& shared) {
  for (auto it = shared.waiting.begin(); it != shared.waiting.end(); ++it) {
    if (request_arrived(*it)) continue;
    ::shutdown(*it, SHUT_RDWR);
    shared.waiting.erase(it);
    --shared.connections;
    return true;
  }
  return false;
}

// With `conn_lock` held: something the accept loop may be waiting for has
// happened.
void note_change(Shared& shared) {
  ++shared.changes;
  platform::clock::notify_all(shared.changed);
}

// With `conn_lock` held through `g`: joins the threads that have ended so
// far (the lock is let go meanwhile; each has only its exit left) and
// forgets them.
void join_ended(Shared& shared, std::unique_lock<std::mutex>& g) {
  if (shared.ended.empty()) return;
  std::vector<ThreadEntry> batch;
  batch.swap(shared.ended);
  g.unlock();
  for (ThreadEntry t : batch) t->join();
  g.lock();
  for (ThreadEntry t : batch) shared.threads.erase(t);
  note_change(shared);
}

// Makes room for a new connection and counts it and its thread: at the
// connection cap the longest-waiting one goes; when none can (all have their
// requests, and so end soon) or the threads are at their bound, waits for
// connections or threads to end.
ThreadEntry admit(Shared& shared, int fd) {
  std::unique_lock<std::mutex> g(shared.conn_lock);
  bool room = false;
  while (true) {
    join_ended(shared, g);
    room = room || shared.connections < shared.limits.connections || tell_longest_waiting_to_go(shared);
    if (room && shared.threads.size() < shared.limits.threads) break;
    const size_t seen = shared.changes;
    platform::clock::wait(g, shared.changed, [&] { return shared.changes != seen; });
  }
  ++shared.connections;
  shared.waiting.push_back(fd);
  return shared.threads.emplace(shared.threads.end());
}

// The thread has started: `join` waits for its exit.
void started(Shared& shared, ThreadEntry t, std::function<void()> join) {
  std::lock_guard<std::mutex> g(shared.conn_lock);
  t->join = std::move(join);
  if (t->ended) shared.ended.push_back(t);
}

// The connection's thread has left serve_conn; `counted`: its connection
// was not told to go. It is left to be joined.
void end_thread(Shared& shared, ThreadEntry t, bool counted) {
  std::lock_guard<std::mutex> g(shared.conn_lock);
  if (counted) --shared.connections;
  t->ended = true;
  if (t->join) shared.ended.push_back(t);
  note_change(shared);
}

}  // namespace

void join_ended(Shared& shared) {
  std::unique_lock<std::mutex> g(shared.conn_lock);
  join_ended(shared, g);
}

bool serve_conn(Shared& shared, int fd, uint32_t uid) {
  platform::name_this_thread("helper-conn");
  auto peer = peer_uid(fd);
  std::optional<std::string> line;
  if (peer && (*peer == uid || *peer == 0)) line = read_request_line(shared, fd);
  // A line read means the connection still counted and has left the waiting
  // list; on every other path it leaves it here. A connection told to go
  // gets no answer.
  const bool counted = line || stop_waiting(shared, fd);
  if (line && utf8::valid(*line)) send_all(fd, respond(shared, *line) + "\n");
  ::close(fd);
  return counted;
}

void accept_loop(int listen_fd, uint32_t uid, Shared& shared, const Spawner& spawn) {
  platform::name_this_thread("helper-accept");
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;  // the socket is gone
      // Out of descriptors or memory: wait a moment instead of spinning.
      if (errno != EINTR && errno != ECONNABORTED) platform::clock::sleep_for(100ms);
      continue;
    }
    ThreadEntry t = admit(shared, fd);
    if (auto join = spawn([&shared, fd, uid, t] { end_thread(shared, t, serve_conn(shared, fd, uid)); })) {
      started(shared, t, std::move(join));
      continue;
    }
    const bool counted = stop_waiting(shared, fd);
    ::close(fd);
    std::lock_guard<std::mutex> g(shared.conn_lock);
    if (counted) --shared.connections;
    shared.threads.erase(t);
    note_change(shared);
  }
}

Result<int> listen_socket(const std::string& path, uint32_t uid) {
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Err(error::Error::from_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(error::Error::from_errno(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Err(error::Error::from_errno(err));
  }
  while (::chmod(path.c_str(), 0600) != 0 && errno == EINTR) {
  }
  (void)!::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1));
  return fd;
}

int32_t run_daemon(uint32_t uid) {
  // The main thread keeps the name the system gave it, the executable's:
  // on Linux it is the process's, the one ps and pgrep show.
  struct sigaction sa{};
  sa.sa_handler = signal_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string path = platform::system_paths::resolve(kSocketPath).string();
  auto listening = listen_socket(path, uid);
  if (!listening) {
    std::fprintf(stderr, "bind %s: %s\n", path.c_str(), listening.error().fmt().c_str());
    return 1;
  }
  const int listen_fd = *listening;

  static Shared* shared = new Shared(system_hardware());
  {
    std::lock_guard<std::mutex> g(shared->lock);
    shared->ctl = initial_ctl();
    release_fans(shared->ctl, *shared->hw);
  }

  Spawner spawn = [](std::function<void()> body) {
    return platform::clock::spawn_joinable(std::move(body), nullptr, kConnStack);
  };
  std::string err;
  if (!platform::clock::spawn([listen_fd, uid, spawn] { accept_loop(listen_fd, uid, *shared, spawn); }, &err)) {
    std::fprintf(stderr, "accept thread: %s\n", err.c_str());
    ::unlink(path.c_str());
    return 1;
  }

  while (!STOP.load(std::memory_order_acquire)) {
    {
      std::lock_guard<std::mutex> g(shared->lock);
      control_step(shared->ctl, *shared->hw);
    }
    join_ended(*shared);
    platform::clock::sleep_for(kStepEvery);
  }

  {
    std::lock_guard<std::mutex> g(shared->lock);
    release_fans(shared->ctl, *shared->hw);
  }
  join_ended(*shared);
  ::unlink(path.c_str());
  return 0;
}

}  // namespace helper
