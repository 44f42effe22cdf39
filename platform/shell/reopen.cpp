// The system's side of opening a running program again: a POST of the
// screen's "reopen" action to the running copy, as its page would send it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/shell/shell.h"

namespace platform::shell {
namespace {

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::optional<std::string> reopen_running(const std::string& launch_url) {
  const std::string prefix = "http://127.0.0.1:";
  const size_t key_at = launch_url.find("/?key=");
  if (!launch_url.starts_with(prefix) || key_at == std::string::npos) return "not a launch link";
  unsigned port = 0;
  const char* first = launch_url.data() + prefix.size();
  const char* last = launch_url.data() + key_at;
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port == 0 || port > 65535) return "not a launch link";
  const std::string key = launch_url.substr(key_at + 6);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The running copy may be stopped: nothing here waits longer than this.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_error(errno);

  const std::string body = R"({"action":"reopen"})";
  const std::string request = "POST /__shell/action HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Tessaron-Key: " + key +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    sent += static_cast<size_t>(n);
  }
  // The status line is all that matters.
  std::string answer;
  char buf[512];
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return "no answer within 5 s";
      return os_error(errno);
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  const std::string status = answer.substr(0, answer.find("\r\n"));
  if (status.starts_with("HTTP/1.1 200 ") || status == "HTTP/1.1 200") return std::nullopt;
  if (status.empty()) return "no answer";
  return "answered " + status;
}

}  // namespace platform::shell
