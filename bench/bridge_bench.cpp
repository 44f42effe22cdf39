// Round trip of a trivial main-thread command through the bridge, beside the
// same server's bare HTTP round trip, in one run against the real program.
//
//   build/bridge_bench [calls]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Stats {
  double median_us;
  double p99_us;
};

Stats measure(httplib::Client& cli, const std::string& path, bool post, const httplib::Headers& h, int n) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = post ? cli.Post(path, h, "{}", "application/json") : cli.Get(path, h);
    auto t1 = std::chrono::steady_clock::now();
    if (!res || res->status != 200) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto root = std::filesystem::temp_directory_path() / ("tessaron-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  int out[2];
  if (::pipe(out) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("TMPDIR", root.c_str(), 1);
    ::dup2(out[1], 1);
    ::execl(TESSARON_EXE, TESSARON_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  auto at = line.find("127.0.0.1:");
  if (at == std::string::npos) return 1;
  int port = std::atoi(line.c_str() + at + 10);
  std::string key = line.substr(line.find("key=") + 4);

  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  httplib::Headers h = {{"X-Tessaron-Key", key}, {"X-Tessaron-Window", "main"}};
  measure(cli, "/ipc/main_ready", true, h, 500);  // warm up
  Stats bare = measure(cli, "/__shell/ping", false, h, n);
  Stats cmd = measure(cli, "/ipc/main_ready", true, h, n);
  std::printf("bare HTTP round trip:       median %.1f us, p99 %.1f us (%d calls)\n", bare.median_us, bare.p99_us, n);
  std::printf("main-thread command \"main_ready\": median %.1f us, p99 %.1f us (%d calls)\n", cmd.median_us,
              cmd.p99_us, n);
  std::printf("command / bare at the median: %.2fx\n", cmd.median_us / bare.median_us);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(root);
  return 0;
}
