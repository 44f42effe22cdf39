// The root daemon: socket, accept loop, connections and the 2-second loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
constexpr auto kLineDeadline = 5s;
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

// Reads the request line: up to and including the first "\n", the end of
// the stream or kMaxLine bytes. The whole line must arrive before one
// deadline, so a client that trickles bytes cannot hold the thread longer
// than a silent one. Nothing on a read error or time-out.
std::optional<std::string> read_request_line(int fd) {
  const auto deadline = platform::clock::saturating_add(platform::clock::now(), kLineDeadline);
  std::string line;
  char buf[kMaxLine];
  while (line.size() < kMaxLine) {
    auto left = deadline - platform::clock::now();
    if (left <= platform::clock::Duration::zero()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, kMaxLine - line.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    line.append(buf, static_cast<size_t>(n));
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl + 1);
      break;
    }
  }
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  return line;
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

// Takes `fd` off the waiting list; true when it was there (not evicted).
bool stop_waiting(Shared& shared, int fd) {
  std::lock_guard<std::mutex> g(shared.waiting_lock);
  for (auto it = shared.waiting.begin(); it != shared.waiting.end(); ++it) {
    if (*it == fd) {
      shared.waiting.erase(it);
      return true;
    }
  }
  return false;
}

// Shuts down the connection that has waited longest for its line; its
// thread sees the end of the stream and closes it.
void evict_longest_waiting(Shared& shared) {
  std::lock_guard<std::mutex> g(shared.waiting_lock);
  if (shared.waiting.empty()) return;
  ::shutdown(shared.waiting.front(), SHUT_RDWR);
  shared.waiting.pop_front();
}

}  // namespace

void serve_conn(Shared& shared, int fd, uint32_t uid) {
  platform::name_this_thread("helper-conn");
  auto peer = peer_uid(fd);
  std::optional<std::string> line;
  if (peer && (*peer == uid || *peer == 0)) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    line = read_request_line(fd);
  }
  // An evicted connection gets no answer, whatever it had sent.
  const bool evicted = !stop_waiting(shared, fd);
  if (!evicted && line && utf8::valid(*line)) send_all(fd, respond(shared, *line) + "\n");
  ::close(fd);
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
    size_t before = shared.connections.fetch_add(1);
    if (before >= kHardMaxConnections) {
      shared.connections.fetch_sub(1);
      ::close(fd);
      continue;
    }
    if (before >= kMaxConnections) evict_longest_waiting(shared);
    {
      std::lock_guard<std::mutex> g(shared.waiting_lock);
      shared.waiting.push_back(fd);
    }
    auto serve = [&shared, fd, uid] {
      serve_conn(shared, fd, uid);
      shared.connections.fetch_sub(1);
    };
    if (!spawn(serve)) {
      stop_waiting(shared, fd);
      shared.connections.fetch_sub(1);
      ::close(fd);
    }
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
  platform::name_this_thread("helper");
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
    return platform::clock::spawn(std::move(body), nullptr, kConnStack);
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
    platform::clock::sleep_for(kStepEvery);
  }

  {
    std::lock_guard<std::mutex> g(shared->lock);
    release_fans(shared->ctl, *shared->hw);
  }
  ::unlink(path.c_str());
  return 0;
}

}  // namespace helper
