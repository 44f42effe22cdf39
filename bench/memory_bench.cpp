// Resident memory of the real program under long streams of commands, and
// its peak under bodies of many small JSON values.
//
// 1. `probe` and `night_status`, N calls each over one keep-alive
//    connection: the resident size after the first thousand and at steps
//    after it, and the growth per call past the first thousand (flat: a few
//    bytes a call at most, from the allocator's rounding).
// 2. Sixteen clients at once, each sending 1 MiB bodies to a command, four
//    rounds: of tiny values ("[0,0,0,...]", refused unparsed past the
//    shell's bound on values), and of the most values the bound lets
//    through, each a member with a long key (the costliest body a page
//    could send). The peak resident size and the size afterwards.
//
//   build/memory_bench [calls] [program, by default the one built beside it]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double mib(long kib) { return kib / 1024.0; }

httplib::Headers headers(const bench::Launched& p) { return {{"X-Tessaron-Key", p.key}, {"X-Tessaron-Window", "main"}}; }

bool stream_of_calls(const bench::Launched& p, const std::string& command, int n) {
  httplib::Client cli("127.0.0.1", p.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // header and body leave at once, not after the peer's delayed ack
  const auto h = headers(p);
  long first = 0;
  for (int i = 1; i <= n; ++i) {
    auto res = cli.Post("/ipc/" + command, h, "{}", "application/json");
    if (!res || res->status != 200 || res->body.rfind("{\"ok\":", 0) != 0) {
      std::fprintf(stderr, "%s call %d failed: %s\n", command.c_str(), i, res ? res->body.c_str() : "no answer");
      return false;
    }
    if (i == 1000) first = status_kib(p.pid, "VmRSS");
    if (i == 1000 || (i % (n / 4) == 0 && i > 1000)) {
      const long now = status_kib(p.pid, "VmRSS");
      std::printf("  %-13s after %7d calls: %6.1f MiB resident", command.c_str(), i, mib(now));
      if (i > 1000) std::printf(", %+6.1f B a call since the first thousand", (now - first) * 1024.0 / (i - 1000));
      std::printf("\n");
    }
  }
  return true;
}

// `rounds` rounds of `clients` bodies sent at once; the answers' statuses
// counted.
void bodies(const bench::Launched& p, const std::string& what, const std::string& body, int clients, int rounds) {
  std::vector<int> status(static_cast<size_t>(clients * rounds));
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, slot = static_cast<size_t>(r * clients + c)] {
        httplib::Client cli("127.0.0.1", p.port);
        cli.set_tcp_nodelay(true);
        cli.set_read_timeout(60);
        cli.set_write_timeout(60);
        auto res = cli.Post("/ipc/main_ready", headers(p), body, "application/json");
        status[slot] = res ? res->status : 0;
      });
    }
    for (auto& t : threads) t.join();
  }
  int ok = 0, refused = 0;
  for (int s : status) (s == 200 ? ok : refused) += 1;
  std::printf("  %-46s %d answered 200, %d refused; peak %6.1f MiB, now %6.1f MiB resident\n", what.c_str(), ok,
              refused, mib(status_kib(p.pid, "VmHWM")), mib(status_kib(p.pid, "VmRSS")));
}

std::string tiny_values(size_t bytes) {
  std::string s = "{\"a\":[0";
  while (s.size() + 4 < bytes) s += ",0";
  return s + "]}";
}

// `members` members whose keys fill `bytes`.
std::string long_keys(size_t bytes, size_t members) {
  const size_t key = bytes / members - 6;
  std::string s = "{";
  for (size_t i = 0; i < members; ++i) {
    std::string k = std::to_string(i);
    k.resize(key, 'k');
    s += (i ? ",\"" : "\"") + k + "\":0";
  }
  return s + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const char* exe = argc > 2 ? argv[2] : TESSARON_EXE;
  if (n < 4000) {
    std::fprintf(stderr, "usage: memory_bench [calls, at least 4000] [program]\n");
    return 2;
  }
  bench::FreshMac mac;
  if (mac.root().empty()) return 1;
  const bench::Launched p = bench::launch(exe);
  if (p.port == 0) {
    std::fprintf(stderr, "the program gave no launch link\n");
    return 1;
  }
  std::printf("%s: %.1f MiB resident at start\n", exe, mib(status_kib(p.pid, "VmRSS")));
  bool fine = stream_of_calls(p, "probe", n) && stream_of_calls(p, "night_status", n);
  if (fine) {
    constexpr size_t kBody = 1 << 20;
    bodies(p, "16 x 4 bodies of 1 MiB of tiny values:", tiny_values(kBody - 64), 16, 4);
    bodies(p, "16 x 4 bodies of 1 MiB, 9999 members, long keys:", long_keys(kBody - 64, 9999), 16, 4);
  }
  ::kill(p.pid, SIGTERM);
  ::waitpid(p.pid, nullptr, 0);
  return fine ? 0 : 1;
}
