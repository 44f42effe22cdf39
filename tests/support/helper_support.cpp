/*
 * Test tools for the fan-helper daemon's Unix socket, whose path comes from the simulated root.
 * connect_socket builds the full socket address or throws, and never cuts the path short.
 * raw_exchange sends bytes and reads a single line through read_reply; exchange_as does the same
 * in a forked child that has switched to another uid, and passes its text back over a pipe.
 * DaemonProcess forks and execs the real executable with --helper, sends its stderr to a log, and
 * counts it as ready once a ping is answered. FakeDaemon binds the socket itself and answers each
 * request line on a serving thread, either inline or on one thread per connection, and records the
 * lines under a mutex.
 */
#include "support/helper_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "helper.h"
#include "platform/sim/sim.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The address of the socket at `path`; none when the path does not fit in
// one. Never cut short: a shorter path is another socket.
std::optional<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL needs room too: with a 108-byte sun_path, a 107-byte path fits and a
  // 108-byte one is refused.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  // Copies the NUL as well, so the name ends there even though the full structure size is passed
  // to connect and bind.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::string too_long(const std::string& path) {
  // The limit reported is sun_path's size minus one, the longest path that leaves room for its
  // terminator.
  return "the socket path " + path + " is " + std::to_string(path.size()) +
         " bytes long, more than a socket address holds (" + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + ")";
}

// A connection to the socket at `path`; -1 when none can be made. Throws
// std::system_error when the path cannot be a socket's.
int connect_socket(const std::string& path) {
  const std::optional<sockaddr_un> addr = address_of(path);
  // Throws instead of returning -1, so a test can tell an unusable path apart from a daemon that
  // is not listening.
  if (!addr) throw std::system_error(ENAMETOOLONG, std::generic_category(), too_long(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string helper_socket() { return platform::system_path(helper::kSocketPath).string(); }

std::filesystem::path folder_too_deep_for_the_socket() {
  const std::filesystem::path tmp = std::getenv("TMPDIR");
  const auto socket_in = [](const std::filesystem::path& tmpdir) {
    return platform::sim_root_path_for(tmpdir.c_str(), 0).native() + helper::kSocketPath;
  };
  std::string name = "d";
  while (socket_in(tmp / name).size() < sizeof(sockaddr_un::sun_path)) name += 'd';
  const std::filesystem::path deep = tmp / name;
  std::filesystem::create_directory(deep);
  // Others may not write in a TMPDIR, whatever the umask.
  std::filesystem::permissions(deep, std::filesystem::perms(0755));
  return deep;
}

int connect_helper() { return connect_socket(helper_socket()); }

namespace {

// raw_exchange on the connected `fd`, which it closes.
std::string exchange_on(int fd, const std::string& bytes, const RawOptions& options) {
  // Sends one byte at a time and stops at the first send that fails, for example once the peer has
  // closed.
  if (options.byte_delay_ms > 0) {
    for (char c : bytes) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      sleep_ms(options.byte_delay_ms);
    }
  } else if (!bytes.empty()) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Shutting the sending side lets a peer that reads until end of stream see that the request is
  // complete.
  if (options.close_write) ::shutdown(fd, SHUT_WR);
  std::string reply = read_reply(fd, options.read_timeout_ms);
  ::close(fd);
  return reply;
}

}  // namespace

std::optional<std::string> raw_exchange(const std::string& bytes, RawOptions options) {
  int fd = connect_helper();
  if (fd < 0) return std::nullopt;
  return exchange_on(fd, bytes, options);
}

std::string read_reply(int fd, int timeout_ms) {
  std::string reply;
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[512];
  // Stops at the first newline anywhere in what has arrived; bytes after it from the same recv
  // stay in the reply.
  while (reply.find('\n') == std::string::npos) {
    // Recomputed on each pass, so all the partial reads together wait no longer than timeout_ms.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error returns what has arrived so far; a recv of 0 below means the peer
    // closed.
    if (::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

std::string exchange_as(uint32_t uid, const std::string& bytes) {
  // The child enters the socket's folder before it becomes `uid` and
  // connects by the socket's name: only that folder, the test's own, must
  // be searchable for `uid`, not those above it (a private TMPDIR among
  // them).
  const std::filesystem::path socket = helper_socket();
  ::chmod(socket.parent_path().c_str(), 0755);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Left in place when setgid or setuid fails.
    std::string out = "setuid failed";
    if (::chdir(socket.parent_path().c_str()) != 0) {
      out = "chdir failed";
    } else if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
      // Connects by the bare file name, relative to the working directory, so `uid` only needs
      // search permission on that folder.
      const int fd = connect_socket(socket.filename().string());
      out = fd < 0 ? "connect failed" : exchange_on(fd, bytes, {});
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent closed its write end first, so this loop sees end of file once the child writes and
  // exits.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status;
  ::waitpid(child, &status, 0);
  return out;
}

DaemonProcess::DaemonProcess(const std::string& uid_arg) {
  // Fixed before the fork, so the child and stderr_text() use the same file.
  log_ = (platform::sim_root() / "stderr.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // O_APPEND keeps earlier output in the same sim root; if the open fails, the child keeps the
    // test's stderr.
    int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::execl(TESSARON_EXE, TESSARON_EXE, "--helper", uid_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  // Kills the process only while this object still holds a live pid; stop() and wait_ready() clear
  // it.
  if (pid_ > 0) stop(SIGKILL);
}

bool DaemonProcess::wait_ready() {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    // Each attempt waits at most 1 s for a reply, and only this exact reply counts.
    auto reply = raw_exchange("ping\n", {.read_timeout_ms = 1000});
    if (reply && *reply == "ok 0.9.4\n") return true;
    int status;
    // Without blocking, detects a child that has already exited, such as one whose exec failed, so
    // the wait ends early instead of lasting 10 s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    sleep_ms(20);
  }
  return false;
}

int DaemonProcess::stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A process ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DaemonProcess::stderr_text() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool trickle(int conn, const std::atomic<bool>& released) {
  while (!released) {
    // A failed send means the client is gone.
    if (::send(conn, " ", 1, MSG_NOSIGNAL) != 1) return true;
    pollfd p{conn, POLLRDHUP, 0};
    // The 20 ms poll also sets the pace between blanks.
    if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  }
  return false;
}

// Delegates to the two-argument form and ignores the connection.
FakeDaemon::FakeDaemon(std::function<std::string(const std::string&)> answer, Turns turns)
    : FakeDaemon([answer = std::move(answer)](const std::string& line, int) { return answer(line); }, turns) {}

FakeDaemon::FakeDaemon(std::function<std::string(const std::string&, int)> answer, Turns turns)
    : answer_(std::move(answer)), turns_(turns) {
  const std::string path = helper_socket();
  const std::optional<sockaddr_un> addr = address_of(path);
  if (!addr) throw std::system_error(ENAMETOOLONG, std::generic_category(), "fake daemon: " + too_long(path));
  ::unlink(path.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd_, 64) != 0) {
    // Without its socket every test of it would only see the daemon absent.
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::system_error(err, std::generic_category(), "fake daemon on " + path);
  }
  // Started last, once fd_ is listening.
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // serve() is the only code that adds to conn_threads_, so it must be joined before that list is
  // walked.
  thread_.join();
  for (std::thread& t : conn_threads_) t.join();
  ::close(fd_);
  ::unlink(helper_socket().c_str());
}

void FakeDaemon::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop check stop_ again.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    // With InTurn the answer is sent on this thread, so the next accept waits until the reply has
    // gone out.
    if (turns_ == Turns::AtOnce) {
      conn_threads_.emplace_back([this, c] { answer_on(c); });
    } else {
      answer_on(c);
    }
  }
}

void FakeDaemon::answer_on(int c) {
  // Reads one byte at a time so nothing after the newline is consumed; the '\n' is dropped, and if
  // the client closes first, the partial line is recorded.
  std::string line;
  char ch;
  while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
  // Noted before it is answered: an answer held back (trickled, say) must
  // not let a line read after it come first.
  {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
    ++connections_;
  }
  // Called outside the mutex, so a slow answer does not block lines() or connections().
  std::string reply = answer_(line, c);
  (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(c);
}

std::vector<std::string> FakeDaemon::lines() {
  std::lock_guard<std::mutex> g(mu_);
  // Returns a copy taken under the lock.
  return lines_;
}

size_t FakeDaemon::connections() {
  std::lock_guard<std::mutex> g(mu_);
  return connections_;
}

}  // namespace testing_support
