#include "support/exe.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace testing_support {

json::Json HttpReply::json() const {
  auto v = json::Json::parse(body, nullptr, false);
  return v.is_discarded() ? json::Json() : v;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool found = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  // Port 0 would stand for "any port" in the test's link.
  if (!found) throw std::system_error(err, std::generic_category(), "no free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

RunningApp::RunningApp(std::vector<std::string> args, std::optional<uid_t> as_user) {
  int out[2];
  if (::pipe(out) != 0) return;
  const char* tmp = std::getenv("TMPDIR");
  // One file per program a test starts: two may run at once.
  static std::atomic<int> started{0};
  err_path_ = std::string(tmp ? tmp : "/tmp") + "/app-stderr-" + std::to_string(::getpid()) + "-" +
              std::to_string(started.fetch_add(1)) + ".txt";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    FILE* err = std::fopen(err_path_.c_str(), "w");
    if (err) ::dup2(fileno(err), 2);
    ::close(out[0]);
    if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) {
      ::_exit(126);
    }
    std::vector<char*> argv;
    std::string exe = TESSARON_EXE;
    argv.push_back(exe.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Read the first line.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  first_line_ = line;
  // Keep the pipe open (the program may print more) but never read again.
  const std::string marker = "http://127.0.0.1:";
  auto at = line.find(marker);
  if (at == std::string::npos) return;
  auto rest = line.substr(at + marker.size());
  port_ = std::atoi(rest.c_str());
  auto k = rest.find("key=");
  if (k != std::string::npos) key_ = rest.substr(k + 4);
}

RunningApp::~RunningApp() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (wait_exit(3000) == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int RunningApp::wait_exit(int ms) {
  if (pid_ <= 0) return -1;
  for (int i = 0; i < ms / 10; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string RunningApp::stderr_text() const {
  std::ifstream in(err_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HttpReply RunningApp::request(const std::string& method, const std::string& path, const std::string& body,
                              const std::vector<std::string>& headers) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(30, 0);
  httplib::Headers h;
  bool has_host = false;
  for (const auto& line : headers) {
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Host") has_host = true;
    h.emplace(name, value);
  }
  if (!has_host) h.emplace("Host", "127.0.0.1:" + std::to_string(port_));
  httplib::Result res = method == "GET" ? cli.Get(path, h) : cli.Post(path, h, body, "application/json");
  if (!res) return {0, "transport error"};
  return {res->status, res->body};
}

bool RunningApp::window_visible(const std::string& label, int ms) {
  for (int waited = 0;; waited += 10) {
    const json::Json s = request("GET", "/__shell/state", "", {"X-Tessaron-Key: " + key_}).json();
    for (const auto& w : s.value("windows", json::Json::array())) {
      if (w.value("label", "") == label && w.value("visible", false)) return true;
    }
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HttpReply RunningApp::call(const std::string& command, const json::Json& args, const std::string& window) {
  return request("POST", "/ipc/" + command, json::dump(args),
                 {"X-Tessaron-Key: " + key_, "X-Tessaron-Window: " + window});
}

}  // namespace testing_support
