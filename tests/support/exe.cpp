#include "support/exe.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

namespace {

// Where a child says why it did not become the program: which step failed
// and its errno. Nothing arrives when exec succeeded (the pipe is
// close-on-exec).
struct StartFailure {
  int step = 0;  // 1: becoming the user, 2: exec, 3: the limit on open files
  int err = 0;
};

// A copy of the executable in a folder of its own under TMPDIR, for a
// program run as another user: the build's folder may be closed to others
// (a checkout under a 0700 home folder), TMPDIR is the test's and reachable
// for the user it prepared.
std::filesystem::path reachable_copy(std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/exe-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error = "cannot make a folder for the executable's copy: " + std::string(std::strerror(errno));
    return {};
  }
  const std::filesystem::path dir = tmpl;
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  const std::filesystem::path copy = dir / std::filesystem::path(TESSARON_EXE).filename();
  // A copy, not a hard link: a test that hands its folders to the user
  // would hand the build's own executable over too.
  if (!ec) std::filesystem::copy_file(TESSARON_EXE, copy, ec);
  // The copy keeps the build's mode, which a umask of 077 leaves at 0700.
  if (!ec) std::filesystem::permissions(copy, std::filesystem::perms(0755), ec);
  if (ec) {
    error = "cannot copy " + std::string(TESSARON_EXE) + " to " + dir.string() + ": " + ec.message();
    std::filesystem::remove_all(dir, ec);
    return {};
  }
  return copy;
}

}  // namespace

RunningApp::RunningApp(std::vector<std::string> args, std::optional<uid_t> as_user, std::optional<rlim_t> open_files) {
  std::string exe = TESSARON_EXE;
  if (as_user) {
    const std::filesystem::path copy = reachable_copy(first_line_);
    if (copy.empty()) return;
    exe_copy_dir_ = copy.parent_path().string();
    exe = copy.string();
  }
  int out[2];
  if (::pipe(out) != 0) return;
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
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
    ::close(told[0]);
    StartFailure failure;
    const rlimit limit{open_files.value_or(0), open_files.value_or(0)};
    if (open_files && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      failure = {3, errno};
    } else if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) {
      failure = {1, errno};
    } else {
      std::vector<char*> argv;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      failure = {2, errno};
    }
    (void)!::write(told[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(told[1]);
  StartFailure failure;
  ssize_t got;
  do {
    got = ::read(told[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(told[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    const std::string who = as_user ? " as user " + std::to_string(*as_user) : "";
    first_line_ = (failure.step == 1   ? "cannot become user " + std::to_string(as_user.value_or(0))
                   : failure.step == 3 ? "cannot limit open files to " + std::to_string(open_files.value_or(0))
                                       : "cannot run " + exe + who) +
                  ": " + std::strerror(failure.err);
    ::close(out[0]);
    ::close(out[1]);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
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
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (wait_exit(3000) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  if (!exe_copy_dir_.empty()) std::filesystem::remove_all(exe_copy_dir_, ec);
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
