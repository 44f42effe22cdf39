// Pieces the benchmarks share: a fresh simulated Mac for the run, the
// program started on it, and the ratio report against a floor.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Points TMPDIR and HOME at a new folder, so the run gets a machine of its
// own; removed when the value goes. Empty path when the folder can't be made.
class FreshMac {
 public:
  FreshMac() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessaron-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    ::setenv("TMPDIR", tmpl.c_str(), 1);
    ::setenv("HOME", tmpl.c_str(), 1);
  }
  ~FreshMac() { remove(); }
  // Removes the folder now (for a run that ends with _Exit).
  void remove() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    root_.clear();
  }
  FreshMac(const FreshMac&) = delete;
  FreshMac& operator=(const FreshMac&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The program started as a user starts it, and what its launch link says.
struct Launched {
  pid_t pid = -1;
  int port = 0;  // 0: no launch link came
  std::string key;
};

// Starts `exe` (with this process's HOME and TMPDIR) and reads the link it
// prints first.
inline Launched launch(const char* exe) {
  int out[2];
  if (::pipe(out) != 0) return {};
  Launched p;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(out[1], 1);
    ::execl(exe, exe, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const auto at = line.find("127.0.0.1:");
  const auto key = line.find("key=");
  if (at == std::string::npos || key == std::string::npos) return p;
  p.port = std::atoi(line.c_str() + at + 10);
  p.key = line.substr(key + 4);
  return p;
}

struct Ratios {
  double median, worst;
};

// Prints the median and worst of `ratios` (each a time over `floor`) with
// whether the median is within `target`.
template <typename Rep, typename Period>
Ratios report(const char* what, std::chrono::duration<Rep, Period> floor, std::vector<double> ratios, double target) {
  std::sort(ratios.begin(), ratios.end());
  Ratios r{ratios[ratios.size() / 2], ratios.back()};
  std::printf("%-28s floor %5.1f ms  median %.3fx  worst %.3fx  %s\n", what,
              std::chrono::duration<double, std::milli>(floor).count(), r.median, r.worst,
              r.median <= target ? "ok" : "ABOVE TARGET");
  return r;
}

}  // namespace bench
