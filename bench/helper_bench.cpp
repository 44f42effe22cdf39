// The fan-helper daemon under load: "status" requests per second over its
// socket from 8 clients while its control step drives the fans, and the
// daemon's peak memory.
//
//   helper_bench [seconds]      (default 5)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper.h"
#include "helper_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// The daemon's high-water mark of resident memory, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "tessaron-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

  pid_t daemon = ::fork();
  if (daemon == 0) {
    std::string uid = std::to_string(::getuid());
    ::execl(TESSARON_EXE, TESSARON_EXE, "--helper", uid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = helper::request("ping").has_value();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ready) {
    std::fprintf(stderr, "the daemon did not answer\n");
    ::kill(daemon, SIGKILL);
    return 1;
  }
  // A mode that makes every step read the sensors and write the fans.
  if (auto r = helper::set_mode("manual 60"); !r) std::fprintf(stderr, "mode: %s\n", r.error().fmt().c_str());

  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (helper::request("status")) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak = peak_kib(daemon);

  std::printf("status requests per second (8 clients, control step running): %.0f\n", done.load() / elapsed);
  std::printf("failed requests: %ld\n", failed.load());
  std::printf("daemon peak memory: %ld KiB\n", peak);

  ::kill(daemon, SIGTERM);
  int status = 0;
  ::waitpid(daemon, &status, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
