/*
 * Reads the simulated Mac's load and memory from the text files "stat" and "meminfo" under a root
 * folder that can be swapped, and turns them into per-CPU tick arrays, a name-to-bytes memory map
 * and one busy/total pair for the whole machine. The root sits in one shared object guarded by its
 * mutex: proc_file copies the joined path under the lock, so set_proc_root may run at the same
 * time as a read. A file that cannot be read counts as empty text, so callers get empty results
 * rather than errors. machine_ticks is built on cpu_ticks.
 */
#include "platform/sim/machine_stats.h"

#include <charconv>
#include <mutex>

#include "platform/sim/sim.h"

namespace platform::machine_stats {
namespace {

struct Root {
  std::mutex mu;
  std::filesystem::path path = "/proc";
};

Root& proc() {
  // Never deleted, so calls made while other statics are being destroyed still find it.
  static Root* r = new Root;
  return *r;
}

std::filesystem::path proc_file(const char* name) {
  Root& r = proc();
  std::lock_guard<std::mutex> g(r.mu);
  return r.path / name;
}

std::string read_text(const std::filesystem::path& path) { return read_file(path).value_or(std::string()); }

// Calls `fn` with each line of `text`, without its end of line.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    // When there is no line feed, find gives npos and the min clamps it to the size, so a last
    // line without one is passed whole.
    const size_t end = std::min(text.find('\n'), text.size());
    fn(text.substr(0, end));
    // end + 1 skips the line feed; the min stops at the end of the text, e.g. "a\nb" yields "a"
    // and then "b".
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

uint64_t to_u64(std::string_view s) {
  uint64_t v = 0;
  // from_chars reads only leading digits ("12kB" gives 12) and leaves v at 0 when none parse or
  // the value overflows.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Splits on runs of spaces and tabs, so leading, trailing and repeated blanks give no empty
// fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// The "cpuN" lines of stat: user, nice, system, idle, iowait, irq, softirq,
// steal — folded into the Mac's four states.
std::vector<std::array<uint64_t, 4>> cpu_ticks() {
  std::vector<std::array<uint64_t, 4>> out;
  const std::string text = read_text(proc_file("stat"));
  for_each_line(text, [&](std::string_view line) {
    // Only "cpuN" lines are split (the interrupt line holds thousands of fields).
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line.compare(first, 3, "cpu") != 0) return;
    auto f = fields(line);
    // The name must be longer than "cpu", which drops the all-CPU total line and keeps only cpu0,
    // cpu1 and so on.
    if (f.empty() || f[0].size() <= 3 || f[0].substr(0, 3) != "cpu") return;
    uint64_t v[8] = {};
    // Columns a line lacks stay 0.
    for (size_t k = 0; k < 8 && k + 1 < f.size(); ++k) v[k] = to_u64(f[k + 1]);
    std::array<uint64_t, 4> t{};
    t[kUser] = v[0];
    t[kNice] = v[1];
    // Example: user 10, nice 2, system 5, idle 100, iowait 3, irq 1, softirq 1, steal 0 gives user
    // 10, nice 2, system 7, idle 103.
    t[kSystem] = v[2] + v[5] + v[6] + v[7];
    t[kIdle] = v[3] + v[4];
    out.push_back(t);
  });
  return out;
}

// meminfo in bytes by name; empty when unreadable.
std::map<std::string, uint64_t, std::less<>> meminfo() {
  std::map<std::string, uint64_t, std::less<>> out;
  const std::string text = read_text(proc_file("meminfo"));
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = fields(line.substr(colon + 1));
    if (f.empty()) return;
    uint64_t v = to_u64(f[0]);
    // Lines with no unit, such as page counts, keep their plain number.
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    // If a name repeats, the later line wins.
    out[std::string(line.substr(0, colon))] = v;
  });
  return out;
}

void set_proc_root(std::filesystem::path root) {
  Root& r = proc();
  std::lock_guard<std::mutex> g(r.mu);
  r.path = std::move(root);
}

std::optional<std::pair<uint64_t, uint64_t>> machine_ticks() {
  auto ticks = cpu_ticks();
  if (ticks.empty()) return std::nullopt;
  uint64_t busy = 0, total = 0;
  for (const auto& t : ticks) {
    // With the example CPU above, busy is 19 and total 122.
    busy += t[kUser] + t[kSystem] + t[kNice];
    total += t[kUser] + t[kSystem] + t[kNice] + t[kIdle];
  }
  return std::make_pair(busy, total);
}

}  // namespace platform::machine_stats
