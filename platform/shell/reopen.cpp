// The system's side of opening a running program again: a POST of the
// screen's "reopen" action (or "running", for a start in the background) to
// the running copy, as its page would send it.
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

#include "platform/base/fd.h"
#include "platform/shell/shell.h"

namespace platform::shell {
namespace {

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Posts the screen's action `name` to the copy behind `launch_url`.
std::optional<Unreached> post_action(const std::string& launch_url, const std::string& name) {
  auto failed = [](std::string why) { return std::optional<Unreached>(Unreached{std::move(why)}); };
  const std::string prefix = "http://127.0.0.1:";
  const size_t key_at = launch_url.find("/?key=");
  if (!launch_url.starts_with(prefix) || key_at == std::string::npos) return failed("not a launch link");
  unsigned port = 0;
  const char* first = launch_url.data() + prefix.size();
  const char* last = launch_url.data() + key_at;
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port == 0 || port > 65535) return failed("not a launch link");
  const std::string key = launch_url.substr(key_at + 6);

  const platform::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  if (fd < 0) return failed(os_error(errno));
  // The running copy may be stopped: nothing here waits longer than this.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(os_error(errno));

  const std::string body = R"({"action":")" + name + R"("})";
  const std::string request = "POST /__shell/action HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Tessaron-Key: " + key +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_error(errno));
    }
    sent += static_cast<size_t>(n);
  }
  // The whole answer (the connection closes after it): its status line, and
  // its text when it is a refusal.
  std::string answer;
  char buf[512];
  while (answer.size() < 4096) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return failed("no answer within 5 s");
      if (!answer.empty()) break;  // what came is all there is
      return failed(os_error(errno));
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  const std::string status = answer.substr(0, answer.find("\r\n"));
  if (status.starts_with("HTTP/1.1 200 ") || status == "HTTP/1.1 200") return std::nullopt;
  if (status.empty()) return failed("no answer");
  const size_t text_at = answer.find("\r\n\r\n");
  if (text_at != std::string::npos && answer.substr(text_at + 4) == kQuittingText) {
    return Unreached{kQuittingText, true};
  }
  return failed("answered " + status);
}

}  // namespace

std::optional<Unreached> reopen_running(const std::string& launch_url) { return post_action(launch_url, "reopen"); }

std::optional<Unreached> ask_running(const std::string& launch_url) { return post_action(launch_url, "running"); }

}  // namespace platform::shell
