// Pieces the benchmarks share: a fresh simulated Mac for the run, and the
// ratio report against a floor.
#pragma once

#include <stdlib.h>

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
