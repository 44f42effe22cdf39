// Round trips over keep-alive connections, in one run: a trivial main-thread
// command through the program's bridge, the same server's bare request, a
// minimal server of the HTTP library the shell used before (a pool thread
// per connection), and a minimal blocking C loopback server, each server in
// its own process. The ratios show what the bridge costs over plain HTTP.
//
//   build/bridge_bench [calls] [program, by default the one built beside it]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

struct Stats {
  double median_us;
  double p99_us;
};

// One keep-alive client and what it measured.
struct Target {
  const char* what;
  int port;
  std::string path;
  bool post;
  httplib::Headers headers;
  std::unique_ptr<httplib::Client> cli;
  std::vector<double> us;
};

void call(Target& t, bool record) {
  auto t0 = std::chrono::steady_clock::now();
  auto res = t.post ? t.cli->Post(t.path, t.headers, "{}", "application/json") : t.cli->Get(t.path, t.headers);
  auto t1 = std::chrono::steady_clock::now();
  if (!res || res->status != 200) {
    std::fprintf(stderr, "request to %s failed\n", t.path.c_str());
    std::exit(1);
  }
  if (record) t.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
}

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// The smallest keep-alive HTTP server in C: one connection at a time, reads
// a request (header and Content-Length body), answers "{}".
int start_c_server() {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) return 0;
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread([lfd] {
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    while (true) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in;
      char buf[4096];
      while (true) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t body = 0;
          size_t at = in.find("Content-Length: ");
          if (at != std::string::npos && at < end) body = std::strtoul(in.c_str() + at + 16, nullptr, 10);
          if (in.size() >= end + 4 + body) {
            in.erase(0, end + 4 + body);
            if (::write(fd, kAnswer, sizeof kAnswer - 1) < 0) break;
            continue;
          }
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

void print(const char* what, Stats s, int n) {
  std::printf("%-34s median %7.1f us, p99 %7.1f us (%d calls)\n", what, s.median_us, s.p99_us, n);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const char* exe = argc > 2 ? argv[2] : TESSARON_EXE;
  bench::FreshMac mac;
  if (mac.root().empty()) return 1;
  const bench::Launched program = bench::launch(exe);
  if (program.port == 0) return 1;
  const int port = program.port;
  const pid_t pid = program.pid;
  const std::string& key = program.key;

  // Each comparison server runs in a process of its own, as the program
  // does, so that every round trip crosses processes alike.
  auto in_child = [](auto serve) -> std::pair<pid_t, int> {
    int ports[2];
    if (::pipe(ports) != 0) return {-1, 0};
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ports[0]);
      serve(ports[1]);
      ::_exit(0);
    }
    ::close(ports[1]);
    int port = 0;
    if (::read(ports[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(ports[0]);
    return {child, port};
  };
  auto [lib_pid, lib_port] = in_child([](int report) {
    httplib::Server lib_server;
    lib_server.set_tcp_nodelay(true);
    lib_server.Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    int p = lib_server.bind_to_any_port("127.0.0.1");
    if (::write(report, &p, sizeof p) != sizeof p) return;
    lib_server.listen_after_bind();
  });
  auto [c_pid, c_port] = in_child([](int report) {
    int p = start_c_server();
    if (::write(report, &p, sizeof p) != sizeof p) return;
    ::pause();
  });
  if (lib_port <= 0 || c_port <= 0) return 1;

  httplib::Headers h = {{"X-Tessaron-Key", key}, {"X-Tessaron-Window", "main"}};
  std::vector<Target> targets;
  targets.push_back({"main-thread command \"main_ready\":", port, "/ipc/main_ready", true, h, nullptr, {}});
  targets.push_back({"bare request (the same server):", port, "/__shell/ping", false, h, nullptr, {}});
  // The same header lines to every server, so each reads the same bytes.
  targets.push_back({"minimal cpp-httplib server:", lib_port, "/x", true, h, nullptr, {}});
  targets.push_back({"minimal C loopback server:", c_port, "/x", true, h, nullptr, {}});
  for (auto& t : targets) {
    t.cli = std::make_unique<httplib::Client>("127.0.0.1", t.port);
    t.cli->set_keep_alive(true);
    t.cli->set_tcp_nodelay(true);
    for (int i = 0; i < 200; ++i) call(t, false);  // warm up
  }
  // Rounds of 100 calls to each in turn, so that the machine's load weighs
  // on all four alike.
  for (int done = 0; done < n; done += 100) {
    for (auto& t : targets) {
      for (int i = 0; i < 100; ++i) call(t, true);
    }
  }
  std::vector<Stats> s;
  for (auto& t : targets) {
    s.push_back(stats(t.us));
    print(t.what, s.back(), static_cast<int>(t.us.size()));
  }
  std::printf("command / cpp-httplib at the median: %.2fx\n", s[0].median_us / s[2].median_us);
  std::printf("command / bare at the median:        %.2fx\n", s[0].median_us / s[1].median_us);
  std::printf("command / C server at the median:    %.2fx\n", s[0].median_us / s[3].median_us);
  targets.clear();

  ::kill(lib_pid, SIGTERM);
  ::kill(c_pid, SIGTERM);
  ::waitpid(lib_pid, nullptr, 0);
  ::waitpid(c_pid, nullptr, 0);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
