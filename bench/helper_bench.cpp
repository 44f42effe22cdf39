// The fan-helper daemon under load, as a real process on its real socket.
//
//   helper_bench [seconds]          (default 5) "status" requests per second
//                                   from 8 clients while the daemon's control
//                                   step drives the fans, and its peak memory
//   helper_bench flood [idle] [calls] [gap_ms]
//                                   (default 500, 40 and 25) an idle flood:
//                                   four client threads open `idle` connections
//                                   between them as fast as they can, send
//                                   nothing on them and open a new one for each
//                                   the daemon closes, while the application's
//                                   own client asks "status" `calls` times,
//                                   `gap_ms` apart. How many calls were
//                                   answered, how long they took, the daemon's
//                                   peak thread count (sampled every 1 ms) and
//                                   how many idle connections it closed; exit
//                                   status 2 when a call was not answered. Run
//                                   it on two processors to crowd the daemon:
//                                   taskset -c 0,1 build/helper_bench flood
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "helper.h"
#include "helper_client.h"
#include "support/helper_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status ("VmHWM:", "Threads:") as a number.
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// The daemon for this user in a fresh simulated Mac; it answers "ping"
// when this returns a pid.
pid_t start_daemon() {
  pid_t daemon = ::fork();
  if (daemon == 0) {
    std::string uid = std::to_string(::getuid());
    ::execl(TESSARON_EXE, TESSARON_EXE, "--helper", uid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    if (helper::request("ping")) return daemon;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "the daemon did not answer\n");
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  return -1;
}

int throughput(pid_t daemon, double seconds) {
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

  std::printf("status requests per second (8 clients, control step running): %.0f\n", done.load() / elapsed);
  std::printf("failed requests: %ld\n", failed.load());
  std::printf("daemon peak memory: %ld KiB\n", proc_status(daemon, "VmHWM:"));
  return 0;
}

constexpr size_t kFlooders = 4;

int flood(pid_t daemon, size_t idle, int calls, int gap_ms) {
  std::atomic<bool> stop{false};
  std::atomic<long> closed_by_daemon{0}, failed_connects{0}, peak_threads{0};

  // Keeps `idle` silent connections open from `kFlooders` threads; one
  // the daemon closes is replaced at once.
  auto flood_share = [&](size_t share) {
    std::vector<pollfd> fds;
    auto open_one = [&] {
      int fd = testing_support::connect_helper();
      if (fd < 0) ++failed_connects;
      return fd;
    };
    for (size_t i = 0; i < share; ++i) fds.push_back({open_one(), POLLIN, 0});
    while (!stop.load()) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents == 0) continue;
        ::close(p.fd);  // the daemon told it to go (an idle client sends nothing, so gets nothing)
        ++closed_by_daemon;
        p.fd = open_one();
        p.revents = 0;
      }
    }
    for (auto& p : fds) ::close(p.fd);
  };
  std::vector<std::thread> flooders;
  for (size_t i = 0; i < kFlooders; ++i) flooders.emplace_back(flood_share, idle / kFlooders + (i < idle % kFlooders));
  std::thread sampler([&] {
    while (!stop.load()) {
      peak_threads = std::max(peak_threads.load(), proc_status(daemon, "Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  int answered = 0;
  std::map<std::string, int> failures;
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    auto reply = helper::request("status");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (reply && helper::read_state(*reply)) {
      ++answered;
    } else {
      ++failures[reply ? "unreadable: " + *reply : reply.error().fmt()];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  stop = true;
  for (auto& t : flooders) t.join();
  sampler.join();

  std::sort(ms.begin(), ms.end());
  std::printf("idle flood of %zu connections, %d status calls %d ms apart\n", idle, calls, gap_ms);
  std::printf("status calls answered: %d of %d\n", answered, calls);
  for (const auto& [text, n] : failures) std::printf("  failed %d× with: %s\n", n, text.c_str());
  std::printf("status call time: median %.2f ms, max %.2f ms\n", ms[ms.size() / 2], ms.back());
  std::printf("daemon peak threads: %ld\n", peak_threads.load());
  std::printf("idle connections the daemon closed: %ld (connects that failed: %ld)\n", closed_by_daemon.load(),
              failed_connects.load());
  return answered == calls ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool flooding = argc > 1 && std::string(argv[1]) == "flood";
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "tessaron-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

  const pid_t daemon = start_daemon();
  int result = 1;
  if (daemon > 0) {
    if (flooding) {
      result = flood(daemon, argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500, argc > 3 ? std::atoi(argv[3]) : 40,
                     argc > 4 ? std::atoi(argv[4]) : 25);
    } else {
      result = throughput(daemon, argc > 1 ? std::atof(argv[1]) : 5.0);
    }
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return result;
}
